// The transport tells an open EndpointWatch which endpoints answered: an
// error answer is an answer, a refused connection is none.
#include "backend/http/endpoint_watch.h"

#include <gtest/gtest.h>

#include "backend/http/transport.h"
#include "support/http_stub.h"

namespace {

void get(const std::string& url) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  try {
    http::perform(request, {1, 1});
  } catch (const http::TransportError&) {
  }
}

TEST(EndpointWatch, NamesTheFirstEndpointThatAnsweredNothing) {
  HttpStub failing([](const std::string&) { return HttpStub::answer(500, ""); });
  const std::string answering = "http://127.0.0.1:" + std::to_string(failing.port());
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string other_closed = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> silent;
  };
  const std::vector<Case> cases = {
      {{answering + "/b/k"}, std::nullopt},
      {{closed + "/b/k?acl"}, closed},
      {{answering + "/b/k", closed + "/b/k", other_closed + "/b"}, closed},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::EndpointWatch watch;
    for (const auto& url : c.urls) get(url);
    EXPECT_EQ(watch.unanswering_endpoint(), c.silent) << (c.urls.empty() ? "" : c.urls.back());
  }

  // A watch opened inside another sees its own requests; the outer one sees
  // nothing of them.
  http::EndpointWatch outer;
  {
    http::EndpointWatch inner;
    get(closed + "/b/k");
    EXPECT_EQ(inner.unanswering_endpoint(), closed);
  }
  get(answering + "/b/k");
  EXPECT_EQ(outer.unanswering_endpoint(), std::nullopt);
}

}  // namespace
