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
    return handler.operate_process<std::string>([&] { return operation(++attempts); });
  }
};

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
  EXPECT_EQ(r.type, "UNKNOWN");
  EXPECT_EQ(r.errmsg, Value(""));
}

TEST(OperateProcess, S3NotFoundStopsAfterOneAttempt) {
  Counted c;
  const auto r = c.run(always([] { throw s3_service_error("An error occurred (NoSuchKey)", Value(404), FailureCode::NotFound, "NoSuchKey", "Not Found", s3_error_doc("NoSuchKey", "Not Found")); }));
  EXPECT_EQ(c.attempts, 1);
  EXPECT_EQ(r.state, -2);
  EXPECT_EQ(r.type, "NUV");
  EXPECT_EQ(r.error_status, Value(404));
  EXPECT_EQ(r.error_code, "NoSuchKey");
  EXPECT_EQ(r.errmsg, Value("Not Found"));
  EXPECT_EQ(std::get<Value>(r.msg), s3_error_doc("NoSuchKey", "Not Found"));
}

TEST(OperateProcess, S3ErrorWithoutMessageKeepsTheArgumentList) {
  Counted c;
  const auto r = c.run(always([] { throw s3_service_error("An error occurred () when calling", std::nullopt, FailureCode::Rejected, "", "", Value(Value::Dict{})); }));
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.error_status, Value(""));
  ASSERT_TRUE(r.errmsg.is_tuple());
}

TEST(OperateProcess, ConnectFailuresAreRetriedThreeTimes) {
  for (const char* text : {"Could not connect to the endpoint URL: \"http://127.0.0.1:1/b\"",
                           "Connect timeout on endpoint URL: \"http://10.255.255.1/b\""}) {
    Counted c;
    const auto r = c.run(always([text] { throw failure_of("NUV", FailureCode::Timeout, text); }));
    EXPECT_EQ(c.attempts, 3);
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.type, "NUV");
    EXPECT_EQ(r.errmsg, Value("RequestTimeout"));
    EXPECT_EQ(std::get<Value>(r.msg), Value::tuple({text}));
  }
}

TEST(OperateProcess, OtherClientErrorsStop) {
  Counted c;
  const auto r = c.run(always([] { throw failure_of("NUV", FailureCode::Failed, "Read timeout on endpoint URL"); }));
  EXPECT_EQ(c.attempts, 1);
  EXPECT_EQ(r.errmsg.str(), "('Read timeout on endpoint URL',)");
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
  EXPECT_EQ(r.type, "NUV");
  EXPECT_EQ(r.errmsg, Value("RequestTimeout"));
}

TEST(OperateProcess, ContentMismatchIsRetriedWithoutAServiceTag) {
  for (const char* text : {CONTENT_MISMACH, CONTENT_INCONSISTENT}) {
    Counted c;
    const auto r = c.run(always([text] { throw content_mismatch(text); }));
    EXPECT_EQ(c.attempts, 3);
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.type, "UNKNOWN");
    EXPECT_EQ(r.errmsg, Value("DownloadContentsMismatch"));
    EXPECT_EQ(std::get<Value>(r.msg), Value::tuple({text}));
  }
}

TEST(OperateProcess, ObsErrorAnswerIsCutAtColonsAndRetried) {
  Counted c;
  const auto r = c.run(always([] { throw obs_failures::error_answer_failure("404", "NoSuchKey", "key gone: really"); }));
  EXPECT_EQ(c.attempts, 3);
  EXPECT_EQ(r.state, -2);
  EXPECT_EQ(r.type, "OBS");
  EXPECT_EQ(r.error_status, Value("404"));
  EXPECT_EQ(r.error_code, "NoSuchKey");
  EXPECT_EQ(r.errmsg, Value("key gone"));

  Counted short_text;
  const auto s = short_text.run(always([] { throw obs_failures::error_answer_failure("500", "", ""); }));
  EXPECT_EQ(s.state, -1);
  EXPECT_EQ(s.error_code, "");
  EXPECT_EQ(s.errmsg, Value(""));
}

TEST(OperateProcess, UvsFamilies) {
  Counted service;
  const auto r = service.run(always([] {
    Failure f = failure_of("UVS", FailureCode::NotFound, "head failed");
    f.payload = Value(Value::Dict{{{"Code", "404"}, {"Message", ""}}});
    throw f;
  }));
  EXPECT_EQ(service.attempts, 1);
  EXPECT_EQ(r.state, -2);
  EXPECT_EQ(r.type, "UVS");
  EXPECT_EQ(r.errmsg, Value::tuple({"head failed"}));

  Counted timeout;
  const auto t = timeout.run(always([] { throw failure_of("UVS", FailureCode::Unreachable, "connect timed out"); }));
  EXPECT_EQ(timeout.attempts, 1);
  EXPECT_EQ(t.errmsg, Value("RequestTimeout"));
  EXPECT_EQ(t.type, "UVS");

  Counted other;
  const auto o = other.run(always([] { throw failure_of("UVS", FailureCode::Failed, "bad"); }));
  EXPECT_EQ(o.errmsg, Value::tuple({"bad"}));
}

TEST(OperateProcess, OssAndCosFamilies) {
  Counted oss_timeout;
  const auto r = oss_timeout.run(always([] { throw oss_failures::request_failure("RequestError: HTTPConnectionPool(host=x)", true); }));
  EXPECT_EQ(oss_timeout.attempts, 3);
  EXPECT_EQ(r.type, "OSS");
  EXPECT_EQ(r.errmsg, Value("RequestTimeout"));
  EXPECT_EQ(std::get<Value>(r.msg), Value("RequestError: HTTPConnectionPool(host=x)"));
  EXPECT_EQ(r.error_status, Value(-2));
  EXPECT_EQ(r.error_code, "RequestError");

  Counted oss_404;
  const auto n = oss_404.run(always([] { throw error_answer_failure(OSS_SERVER, 404, "NoSuchKey", "gone", Value("e")); }));
  EXPECT_EQ(oss_404.attempts, 1);
  EXPECT_EQ(n.state, -2);
  EXPECT_EQ(n.errmsg, Value("gone"));

  Counted cos_timeout;
  const auto c = cos_timeout.run(always([] { throw cos_failures::client_failure("HTTPSConnectionPool(host=x): timed out", true); }));
  EXPECT_EQ(cos_timeout.attempts, 3);
  EXPECT_EQ(c.type, "COS");
  EXPECT_EQ(c.errmsg, Value("RequestTimeout"));
  EXPECT_EQ(c.error_code, "CosClientError");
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
    EXPECT_EQ(r.state, -1) << c.name;
    EXPECT_EQ(r.precondition_failed, c.precondition_failed) << c.name;
  }
  EXPECT_EQ(error_answer_failure(OSS_SERVER, 412, "PreconditionFailed", "m", Value("e")).code,
            FailureCode::PreconditionFailed);
}

TEST(OperateProcess, AnyOtherFailureStopsWithItsArgumentList) {
  Counted c;
  const auto r = c.run(always([] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(c.attempts, 1);
  EXPECT_EQ(r.errmsg.str(), "('boom',)");
  EXPECT_EQ(r.type, "UNKNOWN");
}

TEST(OperationResultText, RendersTheSixFields) {
  Counted c;
  const auto r = c.run(always([] { throw failure_of("NUV", FailureCode::Failed, "it's down"); }));
  EXPECT_EQ(r.to_string(),
            "{'state': -1, 'msg': (\"it's down\",), 'type': 'NUV', 'error_status': '', 'error_code': '', "
            "'errmsg': (\"it's down\",)}");
}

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
  EXPECT_EQ(acl.errmsg, Value::tuple({"Method not Allowed: _get_object_acl"}));
  EXPECT_EQ(std::get<Value>(acl.msg), acl.errmsg);
  PartList parts{{"\"e\"", 1}};
  EXPECT_EQ(b.complete_multipart_upload("k", "u", parts).errmsg,
            Value::tuple({"Method not Allowed: _complete_multipart_upload"}));
}

TEST(MakeRangeStr, RendersEitherEnd) {
  EXPECT_EQ(make_range_str(ByteRange{0, 99}), "bytes=0-99");
  EXPECT_EQ(make_range_str(ByteRange{100, std::nullopt}), "bytes=100-");
  EXPECT_EQ(make_range_str(ByteRange{std::nullopt, 500}), "bytes=-500");
  EXPECT_EQ(make_range_str(ByteRange{}), "");
  EXPECT_EQ(make_range_str(std::nullopt), "");
}

}  // namespace
