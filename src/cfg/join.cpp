#include "cfg/join.h"

#include "cfg/url.h"
#include "common/base64.h"
#include "common/text.h"

namespace corvale::cfg {

Result<Join> ParseJoin(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return Error::Wrap("not a valid join string", url.error());
  const bool pinned = url->scheme == "cv1s";
  if (url->scheme != "cv1" && !pinned) return Error("expected cv1:// scheme");
  Join join;
  // A text such as "cv1:h:7777" has no "//", so ParseUrl leaves the relay in opaque rather than
  // host.
  join.relay = url->host.empty() ? url->opaque : url->host;
  if (join.relay.empty()) return Error("missing host:port");
  join.secret = url->username;
  if (pinned) {
    auto key = CheckRelayKey(url->path.empty() ? std::string_view() : url->path.substr(1));
    if (!key) return key.error();
    join.relayKey = std::move(*key);
  }
  return join;
}

Result<std::string> CheckRelayKey(std::string_view text) {
  if (text.empty()) return Error("bad relay key: missing (cv1s://SECRET@HOST:PORT/KEY)");
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    // The text is shown only when it is plain key characters.
    if (!ok) return Error("bad relay key: not base64url (A-Z a-z 0-9 - _)");
  }
  // Characters are checked before length, so an over-long text with a bad character gets the
  // base64url message.
  if (text.size() != kKeyTextLen) {
    return Error("bad relay key: " + std::to_string(text.size()) + " characters, want " +
                 std::to_string(kKeyTextLen));
  }
  if (!DecodeKey32(text)) return Error("bad relay key: " + Quote(text) + " is not a 32-byte key");
  return std::string(text);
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
