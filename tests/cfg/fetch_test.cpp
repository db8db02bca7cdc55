#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cfg/fetch.h"
#include "support/http_server.h"

namespace corvale::cfg {
namespace {

using testing::HttpServer;

// Proxies from the test's own environment must not reroute loopback requests.
class FetchSignupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

const std::string kJoin = "cv1://sek@relay.example:7777";

// Routes: /join (with padding), /big, /empty, /status/N, /r/N (N redirects
// before /join), /dribble.
void Route(int fd, const std::string& path) {
  if (path == "/join") {
    HttpServer::SendAll(fd, HttpServer::Response(200, "\r\n \t" + kJoin + "\n\n\r\n  \n"));
  } else if (path == "/big") {
    // 1000 bytes of padding, then a join string that straddles byte 1024.
    std::string body =
        std::string(1000, ' ') + kJoin + std::string(2000 - 1000 - kJoin.size(), 'x');
    HttpServer::SendAll(fd, HttpServer::Response(200, body));
  } else if (path == "/empty") {
    HttpServer::SendAll(fd, HttpServer::Response(200, ""));
  } else if (path.rfind("/status/", 0) == 0) {
    int code = std::atoi(path.c_str() + 8);
    HttpServer::SendAll(fd, HttpServer::Response(code, code == 204 || code == 304 ? "" : kJoin));
  } else if (path.rfind("/r/", 0) == 0) {
    int left = std::atoi(path.c_str() + 3);
    std::string next = left <= 1 ? "/join" : "/r/" + std::to_string(left - 1);
    HttpServer::SendAll(fd, HttpServer::Response(302, "moved", "Location: " + next + "\r\n"));
  } else if (path == "/dribble") {
    // Headers at once, then one body byte per second until the client gives up.
    HttpServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 30; ++i) {
      HttpServer::SendAll(fd, "c");
      if (HttpServer::PeerClosedWithin(fd, 1000)) break;
    }
  } else {
    HttpServer::SendAll(fd, HttpServer::Response(404, "not found"));
  }
}

TEST_F(FetchSignupTest, BodiesAreTrimmedAndCut) {
  HttpServer server(&Route);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/join", kJoin},
      {"/empty", ""},
      // Cut after 1024 bytes before trimming: the join string is only partly there.
      {"/big", kJoin.substr(0, 1024 - 1000)},
      {"/r/1", kJoin},
      {"/r/9", kJoin},
  };
  for (const Case& c : cases) {
    auto got = FetchSignup(server.Url(c.path));
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST_F(FetchSignupTest, OnlyStatus200IsAccepted) {
  HttpServer server(&Route);
  for (int code : {201, 204, 304, 404, 500}) {
    auto got = FetchSignup(server.Url("/status/" + std::to_string(code)));
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_EQ(got.error().text(), "signup returned " + std::to_string(code));
  }
}

TEST_F(FetchSignupTest, TenthRedirectInARowFails) {
  HttpServer server(&Route);
  std::string url = server.Url("/r/10");
  auto got = FetchSignup(url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("GET \"" + url + "\": ", 0), 0u) << got.error().text();
  EXPECT_NE(got.error().text().find("redirects"), std::string::npos) << got.error().text();
}

TEST_F(FetchSignupTest, BodyDribbledPastTheLimitFails) {
  HttpServer server(&Route);
  std::string url = server.Url("/dribble");
  auto got = FetchSignup(url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("GET \"" + url + "\": ", 0), 0u) << got.error().text();
  EXPECT_NE(got.error().text().find("timed out"), std::string::npos) << got.error().text();
}

TEST_F(FetchSignupTest, RequestErrorsNameMethodAndUrl) {
  EXPECT_EQ(FetchSignup("").error().text(), "empty signup URL");

  // A port nobody listens on: take one, then close it.
  std::optional<std::string> refused;
  {
    HttpServer server(&Route);
    refused = server.Url("/join");
  }
  for (const std::string& url :
       {*refused, std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
    auto got = FetchSignup(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text().rfind("GET \"" + url + "\": ", 0), 0u) << got.error().text();
  }
  // No scheme is no guess at one: the address is never fetched.
  EXPECT_EQ(FetchSignup("127.0.0.1:8080/join").error().text(),
            "GET \"127.0.0.1:8080/join\": unsupported protocol scheme \"\"");
}

TEST_F(FetchSignupTest, UpperCaseHttpProxyIsHonoured) {
  // The "proxy" answers every request itself, so reaching it proves it was used.
  HttpServer proxy([](int fd, const std::string& path) {
    std::string body = path.rfind("http://", 0) == 0 ? kJoin : "direct";
    HttpServer::SendAll(fd, HttpServer::Response(200, body));
  });
  ::setenv("HTTP_PROXY", proxy.Url("").c_str(), 1);
  auto got = FetchSignup("http://signup.invalid/join");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, kJoin);
}

}  // namespace
}  // namespace corvale::cfg
