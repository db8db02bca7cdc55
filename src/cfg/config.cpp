#include "cfg/config.h"

#include <optional>

#include <toml++/toml.h>

#include "cfg/join.h"
#include "common/text.h"
#include "sys/sys.h"
#include "sys/toml_ascii.h"

namespace corvale::cfg {
namespace {

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Text the user typed (a label) may hold broken UTF-8; one bad byte must not
// make the whole file unreadable and so lose the relay with it.
void AppendQuotedUtf8(std::string& out, std::string_view text) {
  std::string valid;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (d.valid) {
      valid.append(text.substr(i, d.size));
    } else {
      AppendRune(valid, kReplacementChar);
    }
    i += d.size;
  }
  AppendQuoted(out, valid);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value under key: an exact match wins over one that matches only
// ignoring letter case; nullptr when there is none.
const toml::node* FindKey(const toml::table& table, std::string_view key) {
  const toml::node* fold = nullptr;
  for (auto&& [k, node] : table) {
    if (k.str() == key) return &node;
    if (fold == nullptr && EqualFold(k.str(), key)) fold = &node;
  }
  return fold;
}

std::optional<std::string> StringAt(const toml::table& table, std::string_view key) {
  const toml::node* n = FindKey(table, key);
  if (n == nullptr) return std::string();
  if (!n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

// One [[tunnels]] entry, or nothing when it is not one we could ask for again.
std::optional<SavedTunnel> DecodeTunnel(const toml::node& node) {
  const toml::table* t = node.as_table();
  if (t == nullptr) return std::nullopt;
  SavedTunnel out;
  auto proto = StringAt(*t, "proto");
  auto local = StringAt(*t, "local");
  auto label = StringAt(*t, "label");
  auto proxy = StringAt(*t, "proxy");
  if (!proto || !local || !label || !proxy) return std::nullopt;
  if (*proto != "tcp" && *proto != "udp") return std::nullopt;
  if (local->empty()) return std::nullopt;
  if (!proxy->empty() && *proxy != "v1" && *proxy != "v2") return std::nullopt;
  if (const toml::node* port = FindKey(*t, "port")) {
    const auto* n = port->as_integer();
    if (n == nullptr || n->get() < 0 || n->get() > 65535) return std::nullopt;
    out.Port = static_cast<std::uint16_t>(n->get());
  }
  out.Proto = std::move(*proto);
  out.Local = std::move(*local);
  out.Label = std::move(*label);
  out.Proxy = std::move(*proxy);
  return out;
}

}  // namespace

Result<std::string> Path() {
  auto dir = sys::ConfigDir();
  if (!dir) return dir.error();
  return sys::JoinPath({*dir, "config.toml"});
}

std::string Encode(const Config& config) {
  std::string out;
  out += "relay = ";
  AppendQuoted(out, config.Relay);
  out += "\nsecret = ";
  AppendQuoted(out, config.Secret);
  out += "\ntheme = ";
  AppendQuoted(out, config.Theme);
  out += "\n";
  if (!config.RelayKey.empty()) {
    out += "relay_key = ";
    AppendQuoted(out, config.RelayKey);
    out += "\n";
  }
  // After every top-level key, as TOML requires; a file without tunnels
  // keeps the exact three-line form.
  for (const SavedTunnel& t : config.Tunnels) {
    out += "\n[[tunnels]]\nproto = ";
    AppendQuotedUtf8(out, t.Proto);
    out += "\nlocal = ";
    AppendQuotedUtf8(out, t.Local);
    out += "\nport = " + std::to_string(t.Port) + "\n";
    if (!t.Label.empty()) {
      out += "label = ";
      AppendQuotedUtf8(out, t.Label);
      out += "\n";
    }
    if (!t.Proxy.empty()) {
      out += "proxy = ";
      AppendQuotedUtf8(out, t.Proxy);
      out += "\n";
    }
  }
  return out;
}

Result<Config> Decode(std::string_view text) {
  auto ascii = sys::TomlAsciiOnly(text);
  if (!ascii) return ascii.error();
  toml::parse_result parsed = toml::parse(*ascii);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return Error("toml: line " + std::to_string(e.source().begin.line) + ": " +
                 std::string(e.description()));
  }
  const toml::table& table = parsed.table();

  struct Field {
    std::string_view key;
    std::string Config::*member;
  };
  static const Field kFields[] = {{"relay", &Config::Relay},
                                  {"secret", &Config::Secret},
                                  {"theme", &Config::Theme},
                                  {"relay_key", &Config::RelayKey}};

  Config config;
  for (const Field& field : kFields) {
    // An exact key wins over one that matches only ignoring case.
    const toml::node* chosen = nullptr;
    bool chosen_exact = false;
    for (auto&& [key, node] : table) {
      bool exact = key.str() == field.key;
      if (!exact && !EqualFold(key.str(), field.key)) continue;
      if (!node.is_string()) {
        return Error("toml: line " + std::to_string(node.source().begin.line) + ": key " +
                     std::string(key.str()) + " must hold a string");
      }
      if (chosen == nullptr || (exact && !chosen_exact)) {
        chosen = &node;
        chosen_exact = exact;
      }
    }
    if (chosen != nullptr) config.*field.member = chosen->as_string()->get();
  }
  // A damaged key must not turn into a connection that can never succeed.
  if (!config.RelayKey.empty()) {
    if (auto key = CheckRelayKey(config.RelayKey); !key)
      return Error("toml: relay_key: " + key.error().text());
  }
  // Tunnels are extra: an entry this version cannot ask for again (unknown
  // protocol, no local address, a port out of range, a value of the wrong
  // type) is skipped and the rest kept, so a damaged list never costs the
  // relay and secret above it.
  if (const toml::node* list = FindKey(table, "tunnels")) {
    if (const toml::array* entries = list->as_array()) {
      for (const toml::node& entry : *entries) {
        if (auto t = DecodeTunnel(entry)) config.Tunnels.push_back(std::move(*t));
      }
    }
  }
  return config;
}

Result<Config> LoadFrom(const std::string& path) {
  auto text = sys::ReadSmallFile(path);
  if (!text) return text.error();
  // Some editors on Windows start every UTF-8 file with a byte-order mark.
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return Decode(body);
}

Result<Config> Load() {
  auto path = Path();
  if (!path) return path.error();
  return LoadFrom(*path);
}

Status Save(const Config& config) {
  auto dir = sys::ConfigDir();
  if (!dir) return dir.error();
  if (Status s = sys::MakePrivateDir(*dir); !s) return s;
  return sys::AtomicReplace(sys::JoinPath({*dir, "config.toml"}), Encode(config));
}

Status Forget() {
  auto path = Path();
  if (!path) return path.error();
  return sys::RemoveFile(*path);
}

}  // namespace corvale::cfg
