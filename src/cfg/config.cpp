#include "cfg/config.h"

#include <toml++/toml.h>

#include "cfg/join.h"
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
