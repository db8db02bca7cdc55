// Saved configuration: any file text loads or fails without fault; a loaded
// Config written back in the fixed three-line form loads to the same Config,
// and the writer's form is stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cfg/config.h"
#include "support.h"

namespace {

using corvale::fuzz::Check;

std::size_t Lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = corvale::cfg::Decode(text);
  if (!cfg.ok()) return 0;

  const std::string encoded = corvale::cfg::Encode(*cfg);
  Check(Lines(encoded) == 3 && encoded.back() == '\n');
  auto again = corvale::cfg::Decode(encoded);
  Check(again.ok());
  Check(*again == *cfg);
  Check(corvale::cfg::Encode(*again) == encoded);
  return 0;
}
