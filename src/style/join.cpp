/*
 * Lays out multi-line text blocks next to or under each other, padding with spaces so that the
 * result is a rectangle measured in display columns. JoinH keeps each block in its own column and
 * shifts shorter blocks down by whole lines. JoinV stacks every line of every block and pads each
 * line sideways. Both use Before to split spare space for Start, Center and End, and both are
 * instantiated for spans of std::string and std::string_view.
 */
#include "style/join.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "style/width.h"

namespace corvale::style {

namespace {

// Spare space before the shorter item; the odd unit goes after it.
int Before(Position pos, int spare) {
  switch (pos) {
    case Position::Start:
      return 0;
    case Position::Center:
      // E.g. Center with 5 spare units puts 2 before the item and 3 after it.
      return spare / 2;
    case Position::End:
      return spare;
  }
  return 0;
}

std::string Blanks(int n) {
  return std::string(static_cast<std::size_t>(std::max(0, n)), ' ');
}

template <class S>
std::string JoinH(Position pos, std::span<const S> blocks) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<int> widths;
  std::size_t height = 0;
  // lines holds views into the blocks, so the blocks must outlive this call.
  for (const S& b : blocks) {
    lines.push_back(SplitLines(b));
    widths.push_back(Width(b));
    height = std::max(height, lines.back().size());
  }
  std::vector<std::size_t> offsets;
  for (const auto& l : lines) {
    // height is the tallest block, so the difference is never negative; e.g. heights 5 and 2 with
    // Center give an offset of 1.
    offsets.push_back(static_cast<std::size_t>(Before(pos, static_cast<int>(height - l.size()))));
  }
  std::string out;
  for (std::size_t row = 0; row < height; ++row) {
    if (row > 0) out += '\n';
    for (std::size_t j = 0; j < lines.size(); ++j) {
      std::string_view line;
      // Rows above a block's offset or below its last line stay empty and are filled entirely with
      // blanks to the block's width.
      if (row >= offsets[j] && row - offsets[j] < lines[j].size())
        line = lines[j][row - offsets[j]];
      out += line;
      // Blanks turns a negative count into no blanks at all.
      out += Blanks(widths[j] - StringWidth(line));
    }
  }
  return out;
}

template <class S>
std::string JoinV(Position pos, std::span<const S> blocks) {
  std::vector<std::string_view> lines;
  for (const S& b : blocks) {
    for (std::string_view l : SplitLines(b)) lines.push_back(l);
  }
  int widest = 0;
  std::vector<int> widths;
  for (std::string_view l : lines) {
    widths.push_back(StringWidth(l));
    widest = std::max(widest, widths.back());
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    const int spare = widest - widths[i];
    const int before = Before(pos, spare);
    out += Blanks(before);
    out += lines[i];
    out += Blanks(spare - before);
  }
  return out;
}

}  // namespace

std::string JoinHorizontal(Position pos, std::span<const std::string_view> blocks) {
  return JoinH(pos, blocks);
}
std::string JoinHorizontal(Position pos, std::span<const std::string> blocks) {
  return JoinH(pos, blocks);
}
std::string JoinVertical(Position pos, std::span<const std::string_view> blocks) {
  return JoinV(pos, blocks);
}
std::string JoinVertical(Position pos, std::span<const std::string> blocks) {
  return JoinV(pos, blocks);
}

}  // namespace corvale::style
