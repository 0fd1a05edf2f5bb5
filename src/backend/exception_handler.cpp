#include "backend/exception_handler.h"

#include <string>
#include <string_view>
#include <vector>

#include "backend/failures.h"

const Exception_Handler handler;

namespace {

constexpr const char* OSS_CONNET_TIMEOUT_PREFIX = "RequestError: HTTPSConnectionPool";
constexpr const char* OSS_CONNET_TIMEOUT_PREFIX2 = "RequestError: HTTPConnectionPool";
constexpr const char* COS_CONNET_TIMEOUT_PREFIX = "HTTPSConnectionPool";
constexpr const char* NUV_CONNET_TIMEOUT_PREFIX = "Could not connect to the endpoint";
constexpr const char* NUV_CONNET_TIMEOUT_PREFIX2 = "Connect timeout on endpoint URL";
constexpr const char* NUV_SERVER = "NUV";
constexpr const char* OSS_SERVER = "OSS";
constexpr const char* COS_SERVER = "COS";
constexpr const char* OBS_SERVER = "OBS";
constexpr const char* UVS_SERVER = "UVS";
constexpr const char* ERR_REQUEST_TIMEOUT_ERROR = "RequestTimeout";
constexpr const char* CONETENTS_MISMATCH_ERROR = "DownloadContentsMismatch";

// Status values and codes the OSS and COS clients give failures that carry
// no service answer.
constexpr long OSS_REQUEST_ERROR_STATUS = -2;
constexpr long OSS_CLIENT_ERROR_STATUS = -1;
constexpr const char* OSS_REQUEST_ERROR_CODE = "RequestError";
constexpr const char* OSS_CLIENT_ERROR_CODE = "ClientError";
constexpr const char* COS_CLIENT_ERROR_CODE = "CosClientError";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t pos; (pos = text.find(':', start)) != std::string::npos; start = pos + 1)
    pieces.push_back(text.substr(start, pos - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

bool classify_s3(const std::exception& e, ResultFields& f, Value& payload) {
  if (const auto* err = dynamic_cast<const S3ServiceError*>(&e)) {
    payload = err->response;
    f.type = NUV_SERVER;
    f.error_status = err->status.is_none() ? Value("") : err->status;
    f.error_code = err->code;
    f.errmsg = err->message.empty() ? err->args_value() : Value(err->message);
    if (err->status.is_int() && err->status.as_int() == 404) f.state = ResultFields::NOT_FOUND;
    return false;
  }
  const auto& err = dynamic_cast<const S3ClientError&>(e);
  payload = err.args_value();
  f.type = NUV_SERVER;
  const std::string first = err.first_arg();
  const bool timeout = starts_with(first, NUV_CONNET_TIMEOUT_PREFIX) || starts_with(first, NUV_CONNET_TIMEOUT_PREFIX2);
  f.errmsg = timeout ? Value(ERR_REQUEST_TIMEOUT_ERROR) : err.args_value();
  return timeout;
}

bool classify_uvs(const std::exception& e, ResultFields& f, Value& payload) {
  f.type = UVS_SERVER;
  if (const auto* err = dynamic_cast<const UvsServiceError*>(&e)) {
    payload = err->error;
    const std::string message = err->error.get("Message").is_none() ? "" : err->error.get("Message").str();
    f.errmsg = message.empty() ? err->args_value() : Value(message);
    if (err->error.get("Code") == Value("404")) f.state = ResultFields::NOT_FOUND;
    return false;
  }
  const auto& err = dynamic_cast<const Failure&>(e);
  payload = err.args_value();
  f.errmsg = dynamic_cast<const UvsConnectTimeout*>(&e) ? Value(ERR_REQUEST_TIMEOUT_ERROR) : err.args_value();
  return false;
}

bool classify_oss(const std::exception& e, ResultFields& f, Value& payload) {
  f.type = OSS_SERVER;
  if (const auto* err = dynamic_cast<const OssServiceError*>(&e)) {
    payload = err->details;
    f.error_status = Value(err->status);
    f.error_code = err->code;
    f.errmsg = Value(err->first_arg());
    if (err->status == 404) f.state = ResultFields::NOT_FOUND;
    return false;
  }
  if (const auto* err = dynamic_cast<const OssRequestError*>(&e)) {
    payload = Value(err->body);
    f.error_status = Value(OSS_REQUEST_ERROR_STATUS);
    f.error_code = OSS_REQUEST_ERROR_CODE;
    const bool timeout =
        starts_with(err->body, OSS_CONNET_TIMEOUT_PREFIX) || starts_with(err->body, OSS_CONNET_TIMEOUT_PREFIX2);
    f.errmsg = timeout ? Value(ERR_REQUEST_TIMEOUT_ERROR) : err->args_value();
    return timeout;
  }
  const auto& err = dynamic_cast<const OssClientError&>(e);
  payload = err.args_value();
  f.error_status = Value(OSS_CLIENT_ERROR_STATUS);
  f.error_code = OSS_CLIENT_ERROR_CODE;
  f.errmsg = err.args_value();
  return false;
}

bool classify_cos(const std::exception& e, ResultFields& f, Value& payload) {
  f.type = COS_SERVER;
  if (const auto* err = dynamic_cast<const CosServiceError*>(&e)) {
    payload = err->details;
    f.error_status = Value(err->status);
    f.error_code = err->code;
    f.errmsg = Value(err->first_arg());
    if (err->status == 404) f.state = ResultFields::NOT_FOUND;
    return false;
  }
  const auto& err = dynamic_cast<const CosClientError&>(e);
  payload = err.args_value();
  f.error_code = COS_CLIENT_ERROR_CODE;
  const bool timeout = starts_with(err.first_arg(), COS_CONNET_TIMEOUT_PREFIX);
  f.errmsg = timeout ? Value(ERR_REQUEST_TIMEOUT_ERROR) : err.args_value();
  return timeout;
}

// Failures of no client family: content mismatches and OBS error answers are
// recognised by their text; anything else stops.
bool classify_other(const ArgList& args, ResultFields& f, Value& payload) {
  payload = Value::tuple(args);
  const std::string first = args.empty() ? std::string() : args.front().str();
  if (starts_with(first, CONTENT_MISMACH) || starts_with(first, CONTENT_INCONSISTENT)) {
    f.errmsg = Value(CONETENTS_MISMATCH_ERROR);
    return true;
  }
  const std::string text = args.size() == 1 ? first : Value::tuple(args).repr();
  if (text.find(OBS_ERROR_MARK) != std::string::npos) {
    // "OBS_ERROR:<status>:<code>:<message>"
    const auto pieces = split_colons(text);
    auto piece = [&](size_t i) { return i < pieces.size() ? pieces[i] : std::string(); };
    f.type = OBS_SERVER;
    f.error_status = Value(piece(1));
    f.error_code = piece(2);
    f.errmsg = Value(piece(3));
    if (piece(1) == "404") f.state = ResultFields::NOT_FOUND;
    return true;
  }
  f.errmsg = payload;
  return false;
}

}  // namespace

bool Exception_Handler::classify(const std::exception_ptr& failure, ResultFields& fields, Value& payload) {
  try {
    std::rethrow_exception(failure);
  } catch (const S3ServiceError& e) {
    return classify_s3(e, fields, payload);
  } catch (const S3ClientError& e) {
    return classify_s3(e, fields, payload);
  } catch (const UvsServiceError& e) {
    return classify_uvs(e, fields, payload);
  } catch (const UvsConnectTimeout& e) {
    return classify_uvs(e, fields, payload);
  } catch (const UvsClientError& e) {
    return classify_uvs(e, fields, payload);
  } catch (const OssServiceError& e) {
    return classify_oss(e, fields, payload);
  } catch (const OssRequestError& e) {
    return classify_oss(e, fields, payload);
  } catch (const OssClientError& e) {
    return classify_oss(e, fields, payload);
  } catch (const CosServiceError& e) {
    return classify_cos(e, fields, payload);
  } catch (const CosClientError& e) {
    return classify_cos(e, fields, payload);
  } catch (const Failure& e) {
    return classify_other(e.args(), fields, payload);
  } catch (const std::exception& e) {
    return classify_other(ArgList{Value(std::string(e.what()))}, fields, payload);
  }
}
