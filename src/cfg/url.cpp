/*
 * Parses a URL in layers. ParseUrl cuts the fragment at the first "#". ParseWithoutFragment
 * refuses control characters, splits off the scheme, cuts the query at the first "?", and, when
 * the rest starts with "//", hands the authority to ParseAuthority. ParseAuthority splits user
 * information from host at the last "@". ParseHost checks the port and any bracketed IP literal,
 * and Unescape decodes %XX escapes under the rules of the Mode it is given. Every failure surfaces
 * as one Error, which ParseUrl prefixes with the quoted input.
 */
#include "cfg/url.h"

#include <cstdint>
#include <string_view>

#include "common/text.h"

namespace corvale::cfg {
namespace {

// Selects Unescape's rules: kHost and kZone limit characters and escapes, while kUserInfo, kPath
// and kFragment decode any well-formed escape.
enum class Mode { kHost, kZone, kUserInfo, kPath, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only called after IsHex has passed, so any byte that is not 0-9 or a-f is taken to be A-F.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Characters a host (reg-name, IP literal and ":port") may hold unescaped.
bool HostAllows(unsigned char c) {
  return IsAlnum(c) || std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Characters the user information may hold as written ("%" starts an escape).
bool UserInfoAllows(unsigned char c) {
  return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

Error Reason(std::string text) {
  return Error(std::move(text));
}

// Decodes %XX escapes, refusing malformed ones and, in a host, characters a
// host cannot hold. A host may only escape non-ASCII bytes (and "%25", the
// zone separator of a scoped IPv6 literal).
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The check i + 2 >= size means fewer than two bytes follow the "%". The quoted text is then
      // the "%" and the up to two bytes that follow it.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Reason("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      std::string_view esc = s.substr(i, 3);
      // A high nibble below 8 means an ASCII byte, so in a host "%41" is refused while "%C3" is
      // decoded. "%25" alone is allowed.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return Reason("invalid URL escape " + Quote(esc));
      }
      // A zone may escape space, "%" and the ASCII characters a host may hold as written. "%2F" (a
      // slash) and any non-ASCII escape are refused.
      if (mode == Mode::kZone && esc != "%25" && v != ' ' && !HostAllows(v)) {
        return Reason("invalid URL escape " + Quote(esc));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Non-ASCII bytes pass unchecked in a host; only ASCII ones are held to HostAllows.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && !HostAllows(c)) {
      return Reason("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// ":digits", or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text between the brackets of an IP literal, before any zone: hex
// digits, colons and (for an embedded IPv4 tail) dots.
bool ValidIpLiteral(std::string_view s) {
  if (s.empty()) return false;
  bool colon = false;
  for (char c : s) {
    if (c == ':')
      colon = true;
    else if (!IsHex(static_cast<unsigned char>(c)) && c != '.')
      return false;
  }
  return colon;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Reason("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Reason("invalid port " + Quote(colon_port) + " after host");
    }
    std::string_view inside = host.substr(1, close - 1);
    // Example: for "[fe80::1%25eth0]:80", the address is "fe80::1" and the zone starts at "%25".
    size_t zone = inside.find("%25");
    std::string_view address = zone == std::string_view::npos ? inside : inside.substr(0, zone);
    if (!ValidIpLiteral(address)) {
      return Reason("invalid IP literal " + Quote(host.substr(0, close + 1)) + " in host");
    }
    if (zone != std::string_view::npos) {
      // "[" + address, then the zone (its own escaping rules), then "]:port".
      auto a = Unescape(host.substr(0, 1 + zone), Mode::kHost);
      if (!a) return a.error();
      auto z = Unescape(host.substr(1 + zone, close - 1 - zone), Mode::kZone);
      if (!z) return z.error();
      auto p = Unescape(host.substr(close), Mode::kHost);
      if (!p) return p.error();
      // Tracing the example: a is "[fe80::1", z is "%eth0" and p is "]:80", which join to
      // "[fe80::1%eth0]:80".
      return *a + *z + *p;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Reason("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, Url& url) {
  // Splitting at the last "@" keeps any earlier "@" in the user information, which UserInfoAllows
  // accepts.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!UserInfoAllows(static_cast<unsigned char>(c))) return Reason("invalid userinfo");
  }
  // This is set even for "@host", whose user information is empty.
  url.has_user = true;
  // The reason names no part of the user information: it is the secret, and
  // it comes after the part that masking hides.
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserInfo);
  if (!user) return Reason("invalid URL escape in userinfo");
  url.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserInfo);
    if (!pass) return Reason("invalid URL escape in userinfo");
    url.password = std::move(*pass);
  }
  return {};
}

// Splits "scheme:rest". A text whose first ":" is not preceded by a valid
// scheme has no scheme; a text starting with ":" is refused.
Status SplitScheme(std::string_view text, Url& url, std::string_view& rest) {
  rest = text;
  // A digit, "+", "-" or "." in first place means there is no scheme. Any other character before a
  // ":" also means none, so "a/b:c" stays whole in rest.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Reason("missing protocol scheme");
      url.scheme.assign(text.substr(0, i));
      for (char& s : url.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = text.substr(i + 1);
      return {};
    }
    return {};
  }
  return {};
}

Status ParseWithoutFragment(std::string_view text, Url& url) {
  for (char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) {
      return Reason("invalid control character in URL");
    }
  }
  if (text.empty()) return Reason("empty url");

  std::string_view rest;
  if (Status s = SplitScheme(text, url, rest); !s) return s;

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // Example: "cv1:h:7777" gives scheme "cv1" and opaque "h:7777", and no authority or path is
  // parsed.
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);  // a rootless part after a scheme is opaque
      return {};
    }
    // "1.2.3.4:7777" must not silently become a path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Reason("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Status s = ParseAuthority(authority, url); !s) return s;
  }
  // kPath decodes any well-formed escape, "%2F" included.
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  return {};
}

Error ParseError(std::string_view text, const Error& reason) {
  return Error("parse " + Quote(text) + ": " + reason.text());
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  Url url;
  // Errors found here quote only the text before the "#"; fragment errors below quote the whole
  // input.
  if (Status s = ParseWithoutFragment(main, url); !s) return ParseError(main, s.error());
  if (hash != std::string_view::npos) {
    std::string_view fragment = text.substr(hash + 1);
    for (char c : fragment) {
      if (IsControl(static_cast<unsigned char>(c))) {
        return ParseError(text, Reason("invalid control character in URL"));
      }
    }
    auto f = Unescape(fragment, Mode::kFragment);
    if (!f) return ParseError(text, f.error());
    url.fragment = std::move(*f);
  }
  return url;
}

}  // namespace corvale::cfg
