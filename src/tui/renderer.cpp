#include "tui/renderer.h"

#include "common/text.h"
#include "tui/width.h"

namespace corvale::tui {
namespace {

// True when nothing but blanks would show: escape sequences are skipped.
bool Blank(std::string_view line) {
  bool blank = true;
  ForEachPiece(line, [&](const TextPiece& p) { blank = blank && (p.escape || p.rune == ' '); });
  return blank;
}

std::string MoveTo(int row) {
  return "\x1b[" + std::to_string(row + 1) + ";1H";
}

}  // namespace

Renderer::Renderer(Writer out, RuneWidthFn width)
    : out_(std::move(out)), width_fn_(std::move(width)) {}

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  // A narrower window may have rewrapped what was there: start clean.
  Clear();
}

void Renderer::Clear() {
  out_("\x1b[H\x1b[2J");
  shown_.clear();
  repaint_ = true;
}

void Renderer::Render(std::string_view frame) {
  std::vector<std::string_view> raw = SplitLines(frame);
  for (std::string_view& l : raw) {
    if (l.ends_with('\r')) l.remove_suffix(1);
  }
  // Of an over-tall frame the top stays visible, and so does its last line
  // that is not blank, where screens keep their key help: the rows in
  // between are what is cut.
  if (height_ > 0 && static_cast<int>(raw.size()) > height_) {
    size_t last = raw.size() - 1;
    while (last > 0 && Blank(raw[last])) --last;
    std::string_view footer = raw[last];
    raw.resize(height_);
    if (height_ > 1 && last >= raw.size()) raw.back() = footer;
  }

  std::vector<std::string> lines;
  lines.reserve(raw.size());
  for (std::string_view l : raw) {
    lines.push_back(width_ > 0 ? CutLine(l, width_, width_fn_) : std::string(l));
  }

  std::string buf;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!repaint_ && i < shown_.size() && shown_[i] == lines[i]) continue;
    buf += MoveTo(static_cast<int>(i));
    buf += lines[i];
    // Erase what an older, longer line left behind. A line that fills the
    // row needs no erase (and erasing there would wipe its last cell).
    if (width_ <= 0 || LineWidth(lines[i], width_fn_) < width_) buf += "\x1b[K";
  }
  // Rows the previous frame used but this one does not.
  for (size_t i = lines.size(); i < shown_.size(); ++i) {
    buf += MoveTo(static_cast<int>(i));
    buf += "\x1b[2K";
  }
  if (!buf.empty()) out_(buf);
  shown_ = std::move(lines);
  repaint_ = false;
}

}  // namespace corvale::tui
