/*
 * Checks how an operation that throws is turned into a result record, and how many attempts are
 * made before the failure is final. Counted passes a lambda through the handler and counts its
 * calls; a table of thrown failures drives it, and separate tests cover plain success, success
 * after a retry, refused preconditions and the text form of a record. The closing tests call a
 * backend that implements no object operations, and render byte ranges as header text.
 */
#include "backend/exception_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "backend/base.h"
#include "common/failures.h"
#include "backend/cos/cos_failures.h"
#include "backend/obs/obs_failures.h"
#include "backend/oss/oss_failures.h"

namespace {

// Runs `operation` through the normaliser, counting attempts.
struct Counted {
  int attempts = 0;
  OperationResult<std::string> run(const std::function<std::string(int)>& operation) {
    // The counter goes up before the call, so the operation sees 1 on its first attempt and an
    // attempt that throws is counted too.
    return handler.operate_process<std::string>([&] { return operation(++attempts); });
  }
};

// Adapts a thrower to the signature run() takes. `fail` is captured by copy because the returned
// function outlives the reference, which may be bound to a temporary made from a lambda. The empty
// string is returned only if `fail` does not throw, and the attempt then counts as a success.
std::function<std::string(int)> always(const std::function<void()>& fail) {
  return [fail](int) -> std::string {
    fail();
    return "";
  };
}

// A failure as a service client builds it.
Failure failure_of(const char* service, FailureCode code, const std::string& text) {
  Failure f(text, code);
  f.service = service;
  return f;
}

Failure s3_service_error(const char* text, std::optional<Value> status, FailureCode code, const char* error_code,
                         const char* message, Value response) {
  Failure f = failure_of("NUV", code, text);
  f.status = std::move(status);
  f.error_code = error_code;
  // An empty text leaves the message as the constructor set it; the case without a message then
  // expects the argument tuple as errmsg, not an empty string.
  if (*message) f.message = message;
  f.payload = std::move(response);
  return f;
}

Value s3_error_doc(const char* code, const char* message) {
  return Value(Value::Dict{{{"Error", Value(Value::Dict{{{"Code", code}, {"Message", message}}})}}});
}

TEST(OperateProcess, SuccessSetsStateAndValue) {
  Counted c;
  const auto r = c.run([](int) { return std::string("v"); });
  EXPECT_EQ(c.attempts, 1);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.value(), "v");
  // No failure has touched the record, so type and errmsg show their defaults; a success that
  // follows a failed attempt differs, as a later test shows.
  EXPECT_EQ(r.type, "UNKNOWN");
  EXPECT_EQ(r.errmsg, Value(""));
}

// One failing operation: what it throws on every attempt, how many attempts
// the normaliser makes, and the record it hands back.
struct FailureCase {
  const char* name;
  std::function<void()> fail;
  // Total calls including the first: 3 means two retries, 1 means none.
  int attempts;
  // In this table -2 marks a missing object and -1 every other failure. It does not depend on
  // retrying: the OBS 404 gives -2 after three attempts, the OSS 404 after one.
  int state;
  const char* type;
  // Compared with its kind: S3 and OSS give the number 404, OBS the text "404", and an empty
  // string stands for no status. It is separate from `state`: the OSS timeout has -2 here but
  // state -1.
  Value error_status;
  const char* error_code;
  Value errmsg;
  // The failure's payload where it has one, even an empty dict, otherwise the tuple of its
  // arguments. It keeps the full text where errmsg is shortened or replaced by a name such as
  // RequestTimeout.
  Value msg;
};

// The "404" in this dict is not lifted into the record: the case that uses it expects an empty
// error_status and error_code, with the dict handed on whole as msg.
Value uvs_not_found_payload() { return Value(Value::Dict{{{"Code", "404"}, {"Message", ""}}}); }

// These are only texts for the thrown failures; no connection is made to either address.
const char* const kConnectRefused = "Could not connect to the endpoint URL: \"http://127.0.0.1:1/b\"";
const char* const kConnectTimeout = "Connect timeout on endpoint URL: \"http://10.255.255.1/b\"";

const FailureCase kFailureCases[] = {
    // S3 service answers: a missing key is final; the record keeps the answer.
    {"s3 not found",
     [] {
       throw s3_service_error("An error occurred (NoSuchKey)", Value(404), FailureCode::NotFound, "NoSuchKey",
                              "Not Found", s3_error_doc("NoSuchKey", "Not Found"));
     },
     1, -2, "NUV", Value(404), "NoSuchKey", Value("Not Found"), s3_error_doc("NoSuchKey", "Not Found")},
    {"s3 error without a message keeps the argument list",
     [] {
       // Without a status the record shows an empty string, not zero or a null value.
       throw s3_service_error("An error occurred () when calling", std::nullopt, FailureCode::Rejected, "", "",
                              Value(Value::Dict{}));
     },
     1, -1, "NUV", Value(""), "", Value::tuple({"An error occurred () when calling"}), Value(Value::Dict{})},
    // Connect failures are retried three times; any other client error stops.
    {"connect refused", [] { throw failure_of("NUV", FailureCode::Timeout, kConnectRefused); }, 3, -1, "NUV",
     Value(""), "", Value("RequestTimeout"), Value::tuple({kConnectRefused})},
    {"connect timeout", [] { throw failure_of("NUV", FailureCode::Timeout, kConnectTimeout); }, 3, -1, "NUV",
     Value(""), "", Value("RequestTimeout"), Value::tuple({kConnectTimeout})},
    {"other client error", [] { throw failure_of("NUV", FailureCode::Failed, "Read timeout on endpoint URL"); }, 1,
     -1, "NUV", Value(""), "", Value::tuple({"Read timeout on endpoint URL"}),
     Value::tuple({"Read timeout on endpoint URL"})},
    // A body that does not match is retried and carries no service tag.
    {"content mismatch", [] { throw content_mismatch(CONTENT_MISMACH); }, 3, -1, "UNKNOWN", Value(""), "",
     Value("DownloadContentsMismatch"), Value::tuple({CONTENT_MISMACH})},
    {"content inconsistent", [] { throw content_mismatch(CONTENT_INCONSISTENT); }, 3, -1, "UNKNOWN", Value(""), "",
     Value("DownloadContentsMismatch"), Value::tuple({CONTENT_INCONSISTENT})},
    // OBS error answers are retried; the message is cut at its first colon.
    {"obs error answer", [] { throw obs_failures::error_answer_failure("404", "NoSuchKey", "key gone: really"); }, 3,
     -2, "OBS", Value("404"), "NoSuchKey", Value("key gone"),
     Value::tuple({"OBS_ERROR:404:NoSuchKey:key gone: really"})},
    {"obs answer without code or message", [] { throw obs_failures::error_answer_failure("500", "", ""); }, 3, -1,
     "OBS", Value("500"), "", Value(""), Value::tuple({"OBS_ERROR:500::"})},
    // UVS: not found is final, a timeout is named as one, anything else stops.
    {"uvs not found",
     [] {
       Failure f = failure_of("UVS", FailureCode::NotFound, "head failed");
       f.payload = uvs_not_found_payload();
       throw f;
     },
     1, -2, "UVS", Value(""), "", Value::tuple({"head failed"}), uvs_not_found_payload()},
    {"uvs unreachable", [] { throw failure_of("UVS", FailureCode::Unreachable, "connect timed out"); }, 1, -1, "UVS",
     Value(""), "", Value("RequestTimeout"), Value::tuple({"connect timed out"})},
    {"uvs other failure", [] { throw failure_of("UVS", FailureCode::Failed, "bad"); }, 1, -1, "UVS", Value(""), "",
     Value::tuple({"bad"}), Value::tuple({"bad"})},
    // OSS and COS client timeouts are retried; an OSS 404 is final.
    {"oss request timeout",
     [] { throw oss_failures::request_failure("RequestError: HTTPConnectionPool(host=x)", true); }, 3, -1, "OSS",
     Value(-2), "RequestError", Value("RequestTimeout"), Value("RequestError: HTTPConnectionPool(host=x)")},
    {"oss not found", [] { throw error_answer_failure(OSS_SERVER, 404, "NoSuchKey", "gone", Value("e")); }, 1, -2,
     "OSS", Value(404), "NoSuchKey", Value("gone"), Value("e")},
    {"cos client timeout", [] { throw cos_failures::client_failure("HTTPSConnectionPool(host=x): timed out", true); },
     3, -1, "COS", Value(""), "CosClientError", Value("RequestTimeout"),
     Value::tuple({"HTTPSConnectionPool(host=x): timed out"})},
    // Anything that is no service failure stops with its argument list.
    {"any other exception", [] { throw std::runtime_error("boom"); }, 1, -1, "UNKNOWN", Value(""), "",
     Value::tuple({"boom"}), Value::tuple({"boom"})},
};

TEST(OperateProcess, FailuresGiveTheirRecordAndRetryDecision) {
  for (const FailureCase& expected : kFailureCases) {
    SCOPED_TRACE(expected.name);
    // Made anew for each case, because `attempts` adds up over calls of run().
    Counted c;
    const auto r = c.run(always(expected.fail));
    EXPECT_EQ(c.attempts, expected.attempts);
    EXPECT_EQ(r.state, expected.state);
    EXPECT_EQ(r.type, expected.type);
    EXPECT_EQ(r.error_status, expected.error_status) << r.error_status.repr();
    EXPECT_EQ(r.error_code, expected.error_code);
    EXPECT_EQ(r.errmsg, expected.errmsg) << r.errmsg.repr();
    // std::get throws if msg holds anything but a Value, so a record of another kind ends the test
    // here.
    EXPECT_EQ(std::get<Value>(r.msg), expected.msg) << std::get<Value>(r.msg).repr();
  }
}

TEST(OperateProcess, RetriedFailureThenSuccessKeepsTheFailureFields) {
  Counted c;
  const auto r = c.run([](int attempt) -> std::string {
    if (attempt == 1) throw failure_of("NUV", FailureCode::Timeout, "Could not connect to the endpoint URL: \"x\"");
    return "ok";
  });
  EXPECT_EQ(c.attempts, 2);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.value(), "ok");
  // The first attempt's failure leaves its type and errmsg behind while state and value come from
  // the second. Success must therefore be read from `state`, never from an empty errmsg.
  EXPECT_EQ(r.type, "NUV");
  EXPECT_EQ(r.errmsg, Value("RequestTimeout"));
}

// A read refused because the object changed since it was pinned: recorded
// and not tried again like any other refusal, whichever client names it and
// however; OBS's failures keep their own retries.
TEST(OperateProcess, RefusedPinsAreMarkedPreconditionFailed) {
  auto with_status = [](FailureCode code, Value status) {
    Failure f = failure_of("NUV", code, "refused");
    f.status = std::move(status);
    return f;
  };
  struct Case {
    const char* name;
    std::function<Failure()> failure;
    int attempts;
    bool precondition_failed;
  };
  // The mark is reached by several routes: the failure code with no service or status, an OSS
  // answer with 412, the number 412 under a plain Rejected code, and OBS's text "412". The 403
  // shares the Rejected code with the third case, so there the status alone decides.
  const std::vector<Case> cases = {
      {"pinned read", [] { return failure_of("", FailureCode::PreconditionFailed, "tag differs"); }, 1, true},
      {"xml answer", [] { return error_answer_failure(OSS_SERVER, 412, "PreconditionFailed", "m", Value("e")); }, 1,
       true},
      {"status only", [&] { return with_status(FailureCode::Rejected, Value(412)); }, 1, true},
      {"obs status text", [] { return obs_failures::error_answer_failure("412", "PreconditionFailed", "m"); }, 3, true},
      {"other refusal", [&] { return with_status(FailureCode::Rejected, Value(403)); }, 1, false},
  };
  for (const auto& c : cases) {
    Counted counted;
    const auto r = counted.run(always([&] { throw c.failure(); }));
    EXPECT_EQ(counted.attempts, c.attempts) << c.name;
    // A refused pin is not a missing object, so state stays -1 and `precondition_failed` is what
    // tells it from other refusals.
    EXPECT_EQ(r.state, -1) << c.name;
    EXPECT_EQ(r.precondition_failed, c.precondition_failed) << c.name;
  }
  // Checks the builder by itself: a 412 answer already carries the right code before the handler
  // sees it.
  EXPECT_EQ(error_answer_failure(OSS_SERVER, 412, "PreconditionFailed", "m", Value("e")).code,
            FailureCode::PreconditionFailed);
}

TEST(OperationResultText, RendersTheSixFields) {
  Counted c;
  const auto r = c.run(always([] { throw failure_of("NUV", FailureCode::Failed, "it's down"); }));
  // The text follows Python's repr: a tuple of one keeps its trailing comma, and a string holding
  // an apostrophe is put in double quotes. The precondition mark does not appear in it.
  EXPECT_EQ(r.to_string(),
            "{'state': -1, 'msg': (\"it's down\",), 'type': 'NUV', 'error_status': '', 'error_code': '', "
            "'errmsg': (\"it's down\",)}");
}

// Overrides nothing but the client factory, which returns the object itself so that no service
// client is needed. Object operations thus fall through to what Base does for them.
class NoOpBackend : public Base {
 public:
  NoOpBackend() : Base("b", "http://e") {}
  Base& _create_client() override { return *this; }
};

TEST(BaseBackend, UnsupportedOperationsFailOnceWithTheirName) {
  NoOpBackend b;
  const auto acl = b.get_object_acl("k");
  EXPECT_EQ(acl.state, -1);
  EXPECT_EQ(acl.type, "UNKNOWN");
  // The message names the underscored hook, not the public method that was called. With no service
  // involved, type stays UNKNOWN and msg equals errmsg, as for any other plain exception.
  EXPECT_EQ(acl.errmsg, Value::tuple({"Method not Allowed: _get_object_acl"}));
  EXPECT_EQ(std::get<Value>(acl.msg), acl.errmsg);
  PartList parts{{"\"e\"", 1}};
  EXPECT_EQ(b.complete_multipart_upload("k", "u", parts).errmsg,
            Value::tuple({"Method not Allowed: _complete_multipart_upload"}));
}

TEST(MakeRangeStr, RendersEitherEnd) {
  // Both ends are inclusive in an HTTP range, so 0 to 99 asks for 100 bytes.
  EXPECT_EQ(make_range_str(ByteRange{0, 99}), "bytes=0-99");
  EXPECT_EQ(make_range_str(ByteRange{100, std::nullopt}), "bytes=100-");
  // With no start the number is a length counted from the end: this asks for the last 500 bytes,
  // not for bytes 0 to 500.
  EXPECT_EQ(make_range_str(ByteRange{std::nullopt, 500}), "bytes=-500");
  // A range with neither end gives the same empty text as no range at all, not a bare "bytes=-".
  EXPECT_EQ(make_range_str(ByteRange{}), "");
  EXPECT_EQ(make_range_str(std::nullopt), "");
}

}  // namespace
