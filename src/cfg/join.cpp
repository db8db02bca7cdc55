#include "cfg/join.h"

#include "cfg/url.h"
#include "common/text.h"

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
  // One bullet per character; an invalid byte counts as a character.
  for (size_t i = start; i < at; i += DecodeRune(text, i).size) out += "\u2022";
  out.append(text.substr(at));
  return out;
}

}  // namespace corvale::cfg
