// Sign-up fetch on WinHTTP.
//
// Redirects are followed here rather than by WinHTTP, so that every request of
// a chain gets only what is left of the one 5-second budget (WinHTTP's own
// limits are per operation) and the chain stops at exactly 10 requests.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "cfg/fetch.h"
#include "cfg/text.h"
#include "cfg/url.h"
#include "common/text.h"

namespace corvale::cfg {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeLimit = std::chrono::milliseconds(5000);
constexpr int kMaxRequests = 10;  // so at most 9 redirects in a row
constexpr DWORD kMaxBody = 1024;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ~Handle() { Reset(); }
  void Reset() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

std::optional<std::wstring> Widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(),
                      n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  }
  return s;
}

// The environment is read as UTF-16 so that non-ASCII values survive.
std::string Env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return Narrow(v);
}

// The system's text for an error code, without the trailing full stop and
// line end; WinHTTP's codes are looked up in its own module first.
std::string ErrorText(DWORD code) {
  static const struct {
    DWORD code;
    const char* text;
  } kWinHttp[] = {
      {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
      {ERROR_WINHTTP_INVALID_URL, "the URL is invalid"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the URL does not use a recognized protocol"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name or address could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "a connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "the connection with the server was terminated abnormally"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
       "the server returned an invalid or unrecognized response"},
      {ERROR_WINHTTP_SECURE_FAILURE, "a security error occurred"},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "the server's certificate has expired or is not yet valid"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "the server's certificate does not name this host"},
      {ERROR_WINHTTP_SECURE_INVALID_CA,
       "the server's certificate is not signed by a trusted authority"},
      {ERROR_WINHTTP_SECURE_INVALID_CERT, "the server's certificate is invalid"},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, "the server's certificate has been revoked"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "the operation was cancelled"},
  };
  wchar_t* buf = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty()) return text;
  for (const auto& e : kWinHttp) {
    if (e.code == code) return e.text;
  }
  return "error " + std::to_string(code);
}

// --- redirect targets --------------------------------------------------------

bool HasScheme(std::string_view ref) {
  for (size_t i = 0; i < ref.size(); ++i) {
    char c = ref[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return i > 0;
    if (!alpha && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return false;
}

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.find_last_of('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// The absolute URL that a Location value names, seen from `base` (an absolute
// http or https URL), by the reference resolution of the generic URL syntax.
std::string ResolveReference(std::string_view base, std::string_view ref) {
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (HasScheme(ref)) return std::string(ref);

  size_t colon = base.find(':');
  std::string_view scheme = base.substr(0, colon);
  std::string_view rest = base.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view authority;
  if (rest.starts_with("//")) {
    size_t end = rest.find_first_of("/?", 2);
    if (end == std::string_view::npos) end = rest.size();
    authority = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  std::string_view query = rest.substr(path.size());

  std::string prefix = std::string(scheme) + ":";
  if (ref.starts_with("//")) return prefix + std::string(ref);
  prefix += authority;
  if (ref.empty()) return prefix + std::string(path) + std::string(query);
  if (ref[0] == '?') return prefix + std::string(path) + std::string(ref);

  std::string_view ref_path = ref.substr(0, ref.find('?'));
  std::string_view ref_query = ref.substr(ref_path.size());
  std::string merged;
  if (ref_path.starts_with("/")) {
    merged = ref_path;
  } else if (!authority.empty() && path.empty()) {
    merged = "/" + std::string(ref_path);
  } else {
    size_t slash = path.find_last_of('/');
    merged = std::string(slash == std::string_view::npos ? std::string_view()
                                                         : path.substr(0, slash + 1));
    merged += ref_path;
  }
  return prefix + RemoveDotSegments(merged) + std::string(ref_query);
}

// --- proxies -------------------------------------------------------------------

struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query, without the fragment
  std::string host_utf8;
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted literal.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// NO_PROXY: comma-separated entries, "*" for all; an entry is a host name
// (matching itself and its subdomains; a leading dot matches subdomains
// only) or an IP literal, optionally with ":port".
bool Bypassed(const std::string& no_proxy, const std::string& host, INTERNET_PORT port) {
  std::string h = Lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = no_proxy.substr(start, end - start);
    start = end + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: "host:port" or "[v6]:port"; a bare v6 literal has several colons.
    std::string entry_port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (size_t c = entry.find(':');
               c != std::string::npos && entry.find(':', c + 1) == std::string::npos) {
      entry_port = entry.substr(c + 1);
      entry.erase(c);
    }
    if (!entry_port.empty() && entry_port != std::to_string(port)) continue;
    if (entry.front() == '.') {
      if (h.size() > entry.size() && h.ends_with(entry)) return true;
      continue;
    }
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

struct ProxyChoice {
  bool from_env = false;  // the environment decides (else the system's settings)
  std::wstring server;    // empty: go direct
  std::wstring user, password;
};

// The proxy of the environment for one request: HTTPS_PROXY for https,
// HTTP_PROXY for http (Windows' environment ignores letter case), never for
// loopback hosts or those NO_PROXY names.
Result<ProxyChoice> ChooseProxy(const Target& t) {
  ProxyChoice choice;
  std::string http = Env(L"HTTP_PROXY"), https = Env(L"HTTPS_PROXY");
  if (http.empty() && https.empty()) return choice;
  choice.from_env = true;
  std::string value = t.https ? https : http;
  if (value.empty() || IsLoopback(Lower(t.host_utf8)) ||
      Bypassed(Env(L"NO_PROXY"), t.host_utf8, t.port)) {
    return choice;
  }
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  auto url = ParseUrl(text);
  if (!url) return Error("invalid proxy address " + Quote(value) + ": " + url.error().text());
  if (url->scheme != "http" && url->scheme != "https") {
    return Error("proxy scheme " + Quote(url->scheme) + " is not supported");
  }
  if (url->host.empty()) return Error("invalid proxy address " + Quote(value));
  auto server = Widen(url->host);
  auto user = Widen(url->username);
  auto password = Widen(url->password);
  if (!server || !user || !password) return Error("invalid proxy address " + Quote(value));
  choice.server = *server;
  choice.user = *user;
  choice.password = *password;
  return choice;
}

// --- the request chain ----------------------------------------------------------

Result<Target> Crack(const std::string& url) {
  auto wide = Widen(url);
  if (!wide) return Error("invalid UTF-8 in URL");
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide->c_str(), 0, 0, &uc)) return Error(ErrorText(GetLastError()));
  Target t;
  if (uc.nScheme == INTERNET_SCHEME_HTTPS) {
    t.https = true;
  } else if (uc.nScheme != INTERNET_SCHEME_HTTP) {
    return Error("unsupported protocol scheme " +
                 Quote(Narrow(std::wstring_view(uc.lpszScheme, uc.dwSchemeLength))));
  }
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  if (t.host.empty()) return Error("no host in URL");
  t.host_utf8 = Narrow(t.host);
  t.port = uc.nPort;
  t.object.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  t.object.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (size_t hash = t.object.find(L'#'); hash != std::wstring::npos) t.object.erase(hash);
  if (t.object.empty() || t.object[0] != L'/') t.object.insert(0, L"/");
  return t;
}

class Fetcher {
 public:
  explicit Fetcher(Clock::time_point deadline) : deadline_(deadline) {}

  Result<std::string> Run(std::string url) {
    for (int requests = 1;; ++requests) {
      current_ = url;
      auto target = Crack(url);
      if (!target) return Fail(target.error().text());
      auto proxy = ChooseProxy(*target);
      if (!proxy) return Fail(proxy.error().text());
      if (Status s = Open(*target, *proxy); !s) return s.error();
      if (Status s = Exchange(*proxy); !s) return s.error();

      DWORD status = 0;
      DWORD size = sizeof status;
      if (!WinHttpQueryHeaders(
              request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return FailLast();
      }
      if (IsRedirect(status)) {
        if (std::optional<std::string> location = Location()) {
          if (requests == kMaxRequests)
            return Fail("stopped after " + std::to_string(kMaxRequests) + " redirects");
          url = ResolveReference(url, *location);
          continue;
        }
      }
      if (status != 200) return Error("signup returned " + std::to_string(status));
      return ReadBody();
    }
  }

 private:
  static bool IsRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  Error Fail(const std::string& cause) const {
    return Error("GET " + Quote(current_) + ": " + cause);
  }
  Error FailLast() const {
    DWORD code = GetLastError();
    // Some stacks report the socket's own timeout code when a per-operation
    // limit fires, and a limit set to the remaining budget may fire a hair
    // before the clock reaches the deadline.
    bool timed_out = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_TIMEOUT;
    if (timed_out || Clock::now() + std::chrono::milliseconds(50) >= deadline_) return TimedOut();
    return Fail(ErrorText(code));
  }
  Error TimedOut() const { return Fail(ErrorText(ERROR_WINHTTP_TIMEOUT) + " (5 s limit)"); }

  // What is left of the budget, for WinHTTP's per-operation limits; at
  // least 1 ms, since 0 would mean no limit.
  int Remaining() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(left);
  }
  bool Expired() const { return Clock::now() >= deadline_; }
  // Every WinHTTP wait of the next call gets what is left of the budget; the
  // wait for the response headers has a limit of its own.
  bool Limit() const {
    DWORD ms = static_cast<DWORD>(Remaining());
    return WinHttpSetTimeouts(request_.get(), ms, ms, ms, ms) &&
           WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms,
                            sizeof ms);
  }

  // One session per request: its proxy setting is the one WinHTTP applies
  // everywhere (a per-request proxy option is not honoured by every WinHTTP).
  Status Open(const Target& t, const ProxyChoice& proxy) {
    request_.Reset();
    connection_.Reset();
    session_.Reset();
    if (proxy.from_env) {
      bool direct = proxy.server.empty();
      session_ = Handle(WinHttpOpen(
          L"corvale-lite", direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
          direct ? WINHTTP_NO_PROXY_NAME : proxy.server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    } else {
      // The system's settings; WinHTTP before Windows 8.1 knows only its own
      // registry settings.
      session_ = Handle(WinHttpOpen(L"corvale-lite", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session_) {
        session_ = Handle(WinHttpOpen(L"corvale-lite", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      }
    }
    if (!session_) return FailLast();
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // older systems know no TLS 1.3 flag
      WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
    }
    int ms = Remaining();
    WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
    connection_ = Handle(WinHttpConnect(session_.get(), t.host.c_str(), t.port, 0));
    if (!connection_) return FailLast();
    request_ = Handle(WinHttpOpenRequest(connection_.get(), L"GET", t.object.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         t.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return FailLast();

    DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off))
      return FailLast();
    return {};
  }

  // Sends the request and waits for the response headers; answers one proxy
  // challenge with the proxy address's user information, if it has any.
  Status Exchange(const ProxyChoice& proxy) {
    for (bool challenged = false;;) {
      if (!Limit()) return FailLast();
      if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return FailLast();
      }
      if (Expired()) return TimedOut();
      if (!Limit()) return FailLast();
      if (!WinHttpReceiveResponse(request_.get(), nullptr)) return FailLast();
      if (Expired()) return TimedOut();
      if (challenged || proxy.user.empty()) return {};
      DWORD status = 0;
      DWORD size = sizeof status;
      WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
      if (status != 407) return {};
      challenged = true;
      if (!WinHttpSetCredentials(request_.get(), WINHTTP_AUTH_TARGET_PROXY,
                                 WINHTTP_AUTH_SCHEME_BASIC, proxy.user.c_str(),
                                 proxy.password.c_str(), nullptr)) {
        return FailLast();
      }
    }
  }

  std::optional<std::string> Location() {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                             value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return Narrow(value);
  }

  // At most kMaxBody bytes; the rest of a longer body is never read. Reading
  // only what has arrived keeps a slowly dribbled body within the budget: a
  // read of more may wait until all of it is there.
  Result<std::string> ReadBody() {
    std::string body(kMaxBody, '\0');
    DWORD got = 0;
    while (got < kMaxBody) {
      if (Expired()) return TimedOut();
      if (!Limit()) return FailLast();
      DWORD ready = 0;
      if (!WinHttpQueryDataAvailable(request_.get(), &ready)) return FailLast();
      if (ready == 0) break;  // the end of the body
      if (Expired()) return TimedOut();
      DWORD n = 0;
      if (!WinHttpReadData(request_.get(), body.data() + got, std::min(ready, kMaxBody - got), &n))
        return FailLast();
      if (n == 0) break;
      got += n;
    }
    body.resize(got);
    return std::string(TrimSpace(body));
  }

  Clock::time_point deadline_;
  std::string current_;
  Handle session_, connection_, request_;
};

}  // namespace

Result<std::string> FetchSignup(std::string_view url) {
  if (url.empty()) return Error("empty signup URL");
  Fetcher fetcher(Clock::now() + kTimeLimit);
  return fetcher.Run(std::string(url));
}

}  // namespace corvale::cfg
