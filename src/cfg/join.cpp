#include "cfg/join.h"

#include "cfg/url.h"

namespace corvale::cfg {

Result<Join> ParseJoin(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return Error::Wrap("not a valid join string", url.error());
  if (url->scheme != "cv1") return Error("expected cv1:// scheme");
  Join join;
  join.relay = url->host.empty() ? url->opaque : url->host;
  if (join.relay.empty()) return Error("missing host:port");
  join.secret = url->username;
  return join;
}

std::string Mask(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);

  std::string out(text.substr(0, start));
  // One bullet per character: count UTF-8 lead bytes, and each stray
  // continuation byte that has no lead as a character of its own.
  size_t pending_continuations = 0;
  for (size_t i = start; i < at; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool continuation = (c & 0xc0) == 0x80;
    if (continuation && pending_continuations > 0) {
      --pending_continuations;
      continue;
    }
    out += "\u2022";
    if (c >= 0xc2 && c <= 0xdf)
      pending_continuations = 1;
    else if (c >= 0xe0 && c <= 0xef)
      pending_continuations = 2;
    else if (c >= 0xf0 && c <= 0xf4)
      pending_continuations = 3;
    else
      pending_continuations = 0;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace corvale::cfg
