/*
 * Implements Style's setters, each returning a changed copy, and its rendering. Render builds SGR
 * prefixes for the text, the blank fill and the border from the profile. It normalises the text,
 * wraps it to the content width and fills each line to one inner width. It then adds padding and
 * lines up to the minimum height, and draws the chosen border edges around the rectangle. Every
 * styled piece closes with its own reset, and Wrap re-applies the prefix after inner resets so
 * that pieces rendered earlier keep the outer style.
 */
#include "style/style.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "style/ansi.h"
#include "style/wrap.h"

namespace corvale::style {

namespace {

using detail::kReset;

std::string Sgr(std::string params) {
  // An empty parameter list yields no sequence at all; ESC[m would instead reset every attribute.
  return params.empty() ? "" : "\x1b[" + params + "m";
}

void AppendParam(std::string& params, const std::string& p) {
  // Empty parts are skipped so that no stray ';' appears; e.g. "1", "" and "48;5;141" give
  // "1;48;5;141".
  if (p.empty()) return;
  if (!params.empty()) params += ';';
  params += p;
}

// `text` inside `prefix` ... reset. Inner resets (from pieces rendered
// earlier) switch the outer style back on instead of leaving the rest of
// the line plain.
std::string Wrap(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return std::string(text);
  std::string out(prefix);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      const std::size_t n = EscapeLength(text, i);
      const std::string_view seq = text.substr(i, n);
      // Escape sequences are copied whole, so a reset can be recognised and followed by the prefix
      // again.
      out += seq;
      if (detail::IsSgrReset(seq)) out += prefix;
      i += n;
    } else {
      out += text[i++];
    }
  }
  // The closing reset is added even when the text already ends with a reset of its own.
  out += kReset;
  return out;
}

std::string Blanks(std::string_view prefix, int n) {
  if (n <= 0) return "";
  return Wrap(prefix, std::string(static_cast<std::size_t>(n), ' '));
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct BorderChars {
  std::string_view top, bottom, left, right, topLeft, topRight, bottomLeft, bottomRight;
};

constexpr BorderChars kNormal = {"─", "─", "│", "│", "┌", "┐", "└", "┘"};
constexpr BorderChars kRounded = {"─", "─", "│", "│", "╭", "╮", "╰", "╯"};

// Drops carriage returns and turns each tab into four blanks; tab stops are not computed.
std::string Normalise(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\t') {
      s += "    ";
    } else {
      s += c;
    }
  }
  return s;
}

}  // namespace

Style Style::Foreground(Color c) const {
  // The setter copies *this and changes one field, leaving the original style as it was.
  Style s = *this;
  s.fg_ = c;
  return s;
}

Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Border(BorderKind kind) const {
  return Border(kind, true, true, true, true);
}

Style Style::Border(BorderKind kind, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = kind;
  s.bTop_ = top;
  s.bRight_ = right;
  s.bBottom_ = bottom;
  s.bLeft_ = left;
  return s;
}

Style Style::BorderForeground(Color c) const {
  Style s = *this;
  s.borderFg_ = c;
  return s;
}

Style Style::Padding(int all) const {
  return Padding(all, all, all, all);
}

Style Style::Padding(int vertical, int horizontal) const {
  return Padding(vertical, horizontal, vertical, horizontal);
}

// Negative padding values become 0.
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padTop_ = std::max(0, top);
  s.padRight_ = std::max(0, right);
  s.padBottom_ = std::max(0, bottom);
  s.padLeft_ = std::max(0, left);
  return s;
}

Style Style::Width(int w) const {
  Style s = *this;
  s.width_ = std::max(0, w);
  return s;
}

Style Style::Height(int h) const {
  Style s = *this;
  s.height_ = std::max(0, h);
  return s;
}

std::string Style::Render(std::string_view text) const {
  return Render(text, ColorProfile());
}

std::string Style::Render(std::string_view text, Profile profile) const {
  // Without colours a background turns into reverse video, so what it
  // highlights stays visible.
  const std::string reverse = profile == Profile::NoColor && bg_.IsSet() ? "7" : "";
  std::string params;
  // Bold is kept under NoColor as well; only None drops it.
  if (profile != Profile::None && bold_) params = "1";
  AppendParam(params, SgrParams(fg_, profile, false));
  AppendParam(params, SgrParams(bg_, profile, true));
  AppendParam(params, reverse);
  const std::string textPrefix = Sgr(params);
  // Blank areas such as padding and fill get only the background (or reverse video), never bold or
  // the text colour.
  std::string blankParams = SgrParams(bg_, profile, true);
  AppendParam(blankParams, reverse);
  const std::string blankPrefix = Sgr(blankParams);

  // Width includes the padding; e.g. width 20 with padding 2 on each side wraps at 16. At least
  // one column is kept, so wrapping stays on even when the padding uses up the whole width.
  const int contentLimit = width_ > 0 ? std::max(1, width_ - padLeft_ - padRight_) : 0;
  std::vector<std::string> lines = detail::WrapLines(Normalise(text), contentLimit);

  // Fill every line to the block's width so the block is a rectangle.
  std::vector<int> widths;
  // inner starts at the limit so that short text still fills the set width. It grows when a line
  // is wider, e.g. a wide character on a line limited to one column.
  int inner = contentLimit;
  for (const std::string& l : lines) {
    widths.push_back(StringWidth(l));
    inner = std::max(inner, widths.back());
  }
  const std::string padL = Blanks(blankPrefix, padLeft_);
  const std::string padR = Blanks(blankPrefix, padRight_);
  const int blockWidth = inner + padLeft_ + padRight_;
  const std::string blankLine = Blanks(blankPrefix, blockWidth);

  std::vector<std::string> block;
  block.reserve(lines.size() + padTop_ + padBottom_);
  for (int i = 0; i < padTop_; ++i) block.push_back(blankLine);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    block.push_back(padL + Wrap(textPrefix, lines[i]) + Blanks(blankPrefix, inner - widths[i]) +
                    padR);
  }
  for (int i = 0; i < padBottom_; ++i) block.push_back(blankLine);
  while (static_cast<int>(block.size()) < height_) block.push_back(blankLine);

  const bool top = border_ != BorderKind::None && bTop_;
  const bool right = border_ != BorderKind::None && bRight_;
  const bool bottom = border_ != BorderKind::None && bBottom_;
  const bool left = border_ != BorderKind::None && bLeft_;
  // Every kind except Rounded, including None, uses the Normal set; None draws nothing because all
  // four edge flags are false then.
  const BorderChars& bc = border_ == BorderKind::Rounded ? kRounded : kNormal;
  const std::string borderPrefix = Sgr(SgrParams(borderFg_, profile, false));
  const auto edge = [&](std::string_view s) { return Wrap(borderPrefix, s); };

  std::string out;
  if (top) {
    // Corners appear only where the adjacent side edge is drawn. The horizontal run spans
    // blockWidth, the width of every row.
    out += edge(std::string(left ? bc.topLeft : "") + Repeat(bc.top, blockWidth) +
                std::string(right ? bc.topRight : ""));
    out += '\n';
  }
  // Rows are joined by line feeds, and the output has no trailing line feed.
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i > 0) out += '\n';
    if (left) out += edge(bc.left);
    out += block[i];
    if (right) out += edge(bc.right);
  }
  if (bottom) {
    out += '\n';
    out += edge(std::string(left ? bc.bottomLeft : "") + Repeat(bc.bottom, blockWidth) +
                std::string(right ? bc.bottomRight : ""));
  }
  return out;
}

}  // namespace corvale::style
