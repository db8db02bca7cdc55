// The sign-up fetch on WinHTTP against a real HTTP server on 127.0.0.1.
#include "loopback_http.h"  // asio first: it must include winsock2.h before windows.h

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cfg/fetch.h"

namespace corvale::cfg {
namespace {

using ::testing::HasSubstr;
using testing::HttpReply;
using testing::LoopbackHttp;
using ::testing::StartsWith;

// Sets (or clears) a process environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the current value only when it fits in the buffer. GetEnvironmentVariableW returns 0
  // when the variable is unset, and a size of 1024 or more when the value does not fit. In both
  // cases old_ stays empty, so the destructor removes the variable. A null value removes the
  // variable for the scope.
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[1024];
    DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    if (n > 0 && n < 1024) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  // Puts back the saved value, or removes the variable when nothing was saved.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object. Every use here passes a string
  // literal.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Maps each request target to a canned reply. Any target not listed gets a 404.
HttpReply Route(const std::string& target) {
  if (target == "/trim") return LoopbackHttp::Status(200, " \t\r\n cv1://s@h:1 \r\n\n");
  if (target == "/empty") return LoopbackHttp::Status(200, "");
  if (target == "/long") {
    std::string body(1020, 'x');
    body += "    cv1://later@h:1";
    body.resize(2000, 'y');
    return LoopbackHttp::Status(200, body);
  }
  if (target.starts_with("/status/")) {
    // substr(8) skips "/status/". Statuses 204 and 304 get no body.
    int code = std::stoi(target.substr(8));
    return LoopbackHttp::Status(code, code == 204 || code == 304 ? "" : "cv1://s@h:1");
  }
  if (target.starts_with("/hop/")) {
    // Each hop redirects to a count one lower. /hop/N therefore makes N redirects and N+1 requests
    // before "landed".
    int left = std::stoi(target.substr(5));
    if (left == 0) return LoopbackHttp::Status(200, "landed");
    return LoopbackHttp::Redirect(302, "/hop/" + std::to_string(left - 1));
  }
  // "../c" against /rel/a/b resolves to /rel/c. The fragment is not sent, so the next request must
  // be exactly "/rel/c?x=1".
  if (target == "/rel/a/b") return LoopbackHttp::Redirect(301, "../c?x=1#frag");
  if (target == "/rel/c?x=1") return LoopbackHttp::Status(200, "relative");
  if (target == "/noloc") return LoopbackHttp::Status(302, "");
  if (target == "/dribble") {
    // Headers at once, then a byte every 200 ms: the body would take 12.8 s.
    HttpReply r{"HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n",
                {},
                std::chrono::milliseconds(200),
                false};
    // Sends 64 one-byte pieces, each after a 200 ms pause.
    r.pieces.assign(64, "x");
    return r;
  }
  // The server reads the request, sends nothing and holds the connection for 30 s.
  if (target == "/hang") return HttpReply{"", {}, std::chrono::milliseconds(0), true};
  return LoopbackHttp::Status(404, "not here");
}

// Members are built in declaration order, so the proxy variables are cleared before the server
// starts. They are restored after the server is destroyed.
class WinHttpFetchTest : public ::testing::Test {
 protected:
  // No proxy from the test machine's environment may get in the way.
  ScopedEnv http_proxy_{L"HTTP_PROXY", nullptr};
  ScopedEnv https_proxy_{L"HTTPS_PROXY", nullptr};
  ScopedEnv no_proxy_{L"NO_PROXY", nullptr};
  LoopbackHttp server_{Route};
};

TEST_F(WinHttpFetchTest, BodiesAreTrimmedAndCutAt1024Bytes) {
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/trim", "cv1://s@h:1"},
      {"/empty", ""},
      // Only the first 1024 bytes count: the join string after them is never seen.
      {"/long", std::string(1020, 'x')},
  };
  for (const Case& c : cases) {
    auto got = FetchSignup(server_.Url(c.path));
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

// Other 2xx statuses and the statuses with empty bodies are rejected too, each with its code in
// the text.
TEST_F(WinHttpFetchTest, OnlyStatus200IsAccepted) {
  for (int code : {201, 204, 304, 404, 500}) {
    auto got = FetchSignup(server_.Url("/status/" + std::to_string(code)));
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_EQ(got.error().text(), "signup returned " + std::to_string(code));
  }
  // A 302 without a Location header is reported as the status instead of being followed.
  auto no_location = FetchSignup(server_.Url("/noloc"));
  ASSERT_FALSE(no_location.ok());
  EXPECT_EQ(no_location.error().text(), "signup returned 302");
}

TEST_F(WinHttpFetchTest, NineRedirectsAreFollowedATenthFails) {
  auto nine = FetchSignup(server_.Url("/hop/9"));
  ASSERT_TRUE(nine.ok()) << nine.error().text();
  EXPECT_EQ(*nine, "landed");
  // Ten requests were made: /hop/9 down to /hop/0.
  EXPECT_EQ(server_.Targets().size(), 10u);

  // server_ keeps its targets across fetches, so this call's requests are added to the ten already
  // logged.
  auto ten = FetchSignup(server_.Url("/hop/10"));
  ASSERT_FALSE(ten.ok());
  EXPECT_THAT(ten.error().text(), StartsWith("GET \"" + server_.Url("/hop/")));
  EXPECT_THAT(ten.error().text(), HasSubstr("stopped after 10 redirects"));
  // The chain stopped at ten requests: the eleventh was never sent.
  EXPECT_EQ(server_.Targets().size(), 20u);
}

// ElementsAre checks two things: exactly two requests reached the server, and the second carried
// the query but not the fragment.
TEST_F(WinHttpFetchTest, RelativeRedirectIsResolvedAgainstTheRequest) {
  auto got = FetchSignup(server_.Url("/rel/a/b"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "relative");
  EXPECT_THAT(server_.Targets(), ::testing::ElementsAre("/rel/a/b", "/rel/c?x=1"));
}

// /hang never sends headers. /dribble sends its headers at once, so it fails only if the time
// limit also bounds reading the body.
TEST_F(WinHttpFetchTest, TimeLimitCoversHeadersAndBody) {
  for (const char* path : {"/hang", "/dribble"}) {
    auto got = FetchSignup(server_.Url(path));
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_THAT(got.error().text(), StartsWith("GET \"" + server_.Url(path) + "\": ")) << path;
    EXPECT_THAT(got.error().text(), HasSubstr("timed out")) << path;
  }
}

TEST_F(WinHttpFetchTest, RequestErrorsNameMethodAndUrl) {
  EXPECT_EQ(FetchSignup("").error().text(), "empty signup URL");

  // A port that was just free: nothing listens there.
  unsigned short closed_port;
  {
    // Binding to port 0 gets a free ephemeral port. The acceptor closes at the end of the scope,
    // so a connect to that port is refused unless something else takes the port in between.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  auto refused = FetchSignup(refused_url);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), StartsWith("GET \"" + refused_url + "\": "));

  // An unsupported scheme and an unparsable string both fail with the same "GET \"<url>\": "
  // prefix.
  auto scheme = FetchSignup("ftp://127.0.0.1/join");
  ASSERT_FALSE(scheme.ok());
  EXPECT_THAT(scheme.error().text(), StartsWith("GET \"ftp://127.0.0.1/join\": "));

  auto garbage = FetchSignup("not a url");
  ASSERT_FALSE(garbage.ok());
  EXPECT_THAT(garbage.error().text(), StartsWith("GET \"not a url\": "));
}

TEST_F(WinHttpFetchTest, ProxyFromTheEnvironment) {
  // Answers every request with "via proxy\n". The fetch trims this to "via proxy".
  LoopbackHttp proxy([](const std::string&) { return LoopbackHttp::Status(200, "via proxy\n"); });
  std::wstring proxy_url = L"http://127.0.0.1:" + std::to_wstring(proxy.port());
  ScopedEnv set(L"HTTP_PROXY", proxy_url.c_str());

  // A .invalid host cannot resolve, so success shows the request went through the proxy.
  auto got = FetchSignup("http://signup.invalid/join");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "via proxy");
  // The absolute form, with or without the default port spelled out.
  EXPECT_THAT(proxy.Targets(), ::testing::ElementsAre(::testing::AnyOf(
                                   "http://signup.invalid/join", "http://signup.invalid:80/join")));

  // Loopback services are reached directly.
  auto local = FetchSignup(server_.Url("/trim"));
  // HTTP_PROXY is still set here, yet server_ answered directly. The proxy's count is checked
  // below.
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(*local, "cv1://s@h:1");

  // NO_PROXY names a host (and its subdomains) that must be reached directly.
  {
    // The "invalid" entry covers signup.invalid as a subdomain. The fetch then goes direct and
    // fails to resolve.
    ScopedEnv bypass(L"NO_PROXY", L"example.org, invalid");
    auto direct = FetchSignup("http://signup.invalid/join");
    EXPECT_FALSE(direct.ok());
  }
  // The proxy saw only the first fetch. Neither the loopback fetch nor the NO_PROXY fetch went
  // through it.
  EXPECT_EQ(proxy.Targets().size(), 1u);
}

}  // namespace
}  // namespace corvale::cfg
