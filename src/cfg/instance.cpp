#include "cfg/instance.h"

#include <cstdint>
#include <random>

#include "cfg/text.h"
#include "sys/sys.h"

namespace corvale::cfg {
namespace {

bool LooksLikeId(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string NewInstanceId() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t w = rd();
    for (int j = 0; j < 8; ++j) id += kHex[(w >> (j * 4)) & 0xf];
  }
  return id;
}

Result<std::string> InstanceIdAt(const std::string& path) {
  const std::string fresh = NewInstanceId();
  // Created only when absent, so two agents starting at once agree on one.
  auto created = sys::CreateNewFile(path, fresh + "\n");
  if (!created) return created.error();
  if (*created) return fresh;
  auto text = sys::ReadSmallFile(path);
  if (!text) return text.error();
  const std::string_view id = TrimSpace(*text);
  if (LooksLikeId(id)) return std::string(id);
  // A damaged file is replaced: the id names this installation, nothing
  // depends on its old value beyond the relay's next take-over.
  if (Status st = sys::AtomicReplace(path, fresh + "\n"); !st) return st.error();
  return fresh;
}

Result<std::string> InstanceId() {
  auto dir = sys::ConfigDir();
  if (!dir) return dir.error();
  if (Status s = sys::MakePrivateDir(*dir); !s) return s.error();
  return InstanceIdAt(sys::JoinPath({*dir, "instance-id"}));
}

}  // namespace corvale::cfg
