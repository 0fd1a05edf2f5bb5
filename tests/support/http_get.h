/*
 * Runs one blocking libcurl transfer on a handle of its own, gathering the body through a write
 * callback.
 */
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

// One plain GET for tests: (status, body); status 0 when nothing answered
// within `timeout_s`.
inline std::pair<long, std::string> http_get(const std::string& url, long timeout_s = 10) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The plus makes the lambda a plain function pointer, which the variadic curl_easy_setopt needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
  long status = 0;
  // A transfer that fails midway leaves status 0, perhaps beside a partial body.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return {status, body};
}
