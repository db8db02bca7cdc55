// Key decoder: any byte stream decodes without fault, and cutting it into
// reads anywhere gives the same messages as one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tui/decoder.h"

namespace {

std::vector<std::string> Names(const std::vector<corvale::tui::Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (auto* k = m.As<corvale::tui::KeyMsg>()) {
      out.push_back("k" + k->name());
    } else if (auto* mm = m.As<corvale::tui::MouseMsg>()) {
      out.push_back("m" + std::to_string(mm->x) + "," + std::to_string(mm->y) + "," +
                    std::to_string(static_cast<int>(mm->button)) + "," +
                    std::to_string(static_cast<int>(mm->action)));
    } else {
      out.push_back("?");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read size.
  size_t step = 1 + data[0] % 16;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  corvale::tui::KeyDecoder whole;
  std::vector<corvale::tui::Msg> a;
  whole.Feed(in, a);
  whole.Flush(a);

  corvale::tui::KeyDecoder pieces;
  std::vector<corvale::tui::Msg> b;
  for (size_t i = 0; i < in.size(); i += step) pieces.Feed(in.substr(i, step), b);
  pieces.Flush(b);

  if (Names(a) != Names(b)) std::abort();
  return 0;
}
