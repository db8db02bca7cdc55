// Style: a value describing how a block of text is drawn (colours, bold,
// padding, width, minimum height, border). Setters return a changed copy,
// so a style taken from a sheet can be adjusted without touching the sheet:
//   sheet.Box.BorderForeground(theme.Accent).Width(40).Render(text)
#pragma once

#include <string>
#include <string_view>

#include "style/color.h"
#include "style/join.h"
#include "style/width.h"

namespace corvale::style {

// Border drawings: Normal is a single line with square corners, Rounded the
// same with rounded corners.
enum class BorderKind { None, Normal, Rounded };

class Style {
 public:
  Style() = default;

  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const;

  // A border of `kind` on all four edges, or only on the edges given.
  Style Border(BorderKind kind) const;
  Style Border(BorderKind kind, bool top, bool right, bool bottom, bool left) const;
  Style BorderForeground(Color c) const;

  // Blank lines above/below and blank columns left/right of the text.
  Style Padding(int all) const;
  Style Padding(int vertical, int horizontal) const;
  Style Padding(int top, int right, int bottom, int left) const;

  // Width of the block inside the border, padding included: text is wrapped
  // at word boundaries (long words are cut) and short lines are filled with
  // blanks. 0 = as wide as the text.
  Style Width(int w) const;
  // Minimum number of lines inside the border, padding included; blank lines
  // are added below. 0 = as high as the text.
  Style Height(int h) const;

  // The text drawn with this style, for the current colour profile, or for
  // an explicit one.
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, Profile profile) const;

  Color GetForeground() const { return fg_; }
  Color GetBackground() const { return bg_; }
  bool GetBold() const { return bold_; }
  BorderKind GetBorderKind() const { return border_; }
  bool GetBorderTop() const { return bTop_; }
  bool GetBorderRight() const { return bRight_; }
  bool GetBorderBottom() const { return bBottom_; }
  bool GetBorderLeft() const { return bLeft_; }
  Color GetBorderForeground() const { return borderFg_; }
  int GetPaddingTop() const { return padTop_; }
  int GetPaddingRight() const { return padRight_; }
  int GetPaddingBottom() const { return padBottom_; }
  int GetPaddingLeft() const { return padLeft_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }

  bool operator==(const Style&) const = default;

 private:
  Color fg_, bg_, borderFg_;
  bool bold_ = false;
  BorderKind border_ = BorderKind::None;
  bool bTop_ = false, bRight_ = false, bBottom_ = false, bLeft_ = false;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace corvale::style
