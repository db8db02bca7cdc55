// Sign-up fetch on libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "cfg/fetch.h"
#include "cfg/text.h"
#include "cfg/url.h"
#include "common/text.h"

namespace corvale::cfg {
namespace {

constexpr long kTimeLimitMs = 5000;  // connect, redirects, headers and body together
constexpr long kMaxRedirects = 9;    // a chain of at most 10 requests
constexpr size_t kMaxBody = 1024;

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  long refused_status = 0;  // the final status when it was not 200
  bool full = false;        // stopped on purpose after kMaxBody bytes
};

// Takes body bytes of a 200 response up to kMaxBody, then stops the
// transfer: what follows is never read. Any other status stops it at once.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->refused_status = status;
    return 0;
  }
  size_t take = std::min(n, kMaxBody - t->body.size());
  t->body.append(data, take);
  if (t->body.size() >= kMaxBody) {
    t->full = true;
    return 0;
  }
  return n;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

}  // namespace

Result<std::string> FetchSignup(std::string_view url) {
  if (url.empty()) return Error("empty signup URL");
  // Without a scheme the HTTP library would guess one; a sign-up URL must say
  // http or https itself.
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
    const std::size_t colon = url.find("://");
    const std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
    return Error("GET " + Quote(url) + ": unsupported protocol scheme " + Quote(scheme));
  }
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  EasyHandle easy;
  if (easy.h == nullptr) return Error("GET " + Quote(url) + ": cannot start an HTTP request");
  CURL* curl = easy.h;
  std::string url_text(url);
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = curl;

  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeLimitMs);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // libcurl reads http_proxy, https_proxy, HTTPS_PROXY and no_proxy itself but
  // ignores upper-case HTTP_PROXY (unsafe under CGI, where REQUEST_METHOD is set).
  if (StartsWithNoCase(url, "http://") && Env("http_proxy").empty() && !Env("HTTP_PROXY").empty() &&
      Env("REQUEST_METHOD").empty()) {
    std::string proxy = Env("HTTP_PROXY");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  if (t.refused_status != 0) return Error("signup returned " + std::to_string(t.refused_status));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.full)) {
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error("GET " + Quote(url) + ": " + cause);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Error("signup returned " + std::to_string(status));
  return std::string(TrimSpace(t.body));
}

}  // namespace corvale::cfg
