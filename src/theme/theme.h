// The built-in colour themes and the style sheet derived from a theme.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "style/style.h"

namespace corvale::theme {

// The fifteen named styles every screen draws with.
struct Styles {
  style::Style Title;
  style::Style Subtle;
  style::Style Accent;
  style::Style Accent2;
  style::Style Success;
  style::Style Warning;
  style::Style Error;
  style::Style Info;
  style::Style Border;
  style::Style Box;
  style::Style BoxTitle;
  style::Style Footer;
  style::Style Selected;
  style::Style InputField;
  style::Style InputFocus;

  bool operator==(const Styles&) const = default;
};

// A name and ten colours ("#rrggbb", or "" for none). The built-in themes
// point at static text, so copies are cheap and independent.
struct Theme {
  std::string_view Name;
  std::string_view Background;
  std::string_view Foreground;
  std::string_view Subtle;
  std::string_view Border;
  std::string_view Accent;
  std::string_view Accent2;
  std::string_view Success;
  std::string_view Warning;
  std::string_view Error;
  std::string_view Info;

  // The style sheet of this theme; built afresh on every call.
  theme::Styles Styles() const;

  bool operator==(const Theme&) const = default;
};

inline constexpr Theme Catppuccin{"catppuccin mocha", "#1e1e2e", "#cdd6f4", "#7f849c",
                                  "#45475a",          "#cba6f7", "#fab387", "#a6e3a1",
                                  "#f9e2af",          "#f38ba8", "#74c7ec"};
inline constexpr Theme TokyoNight{"tokyo night", "#1a1b26", "#c0caf5", "#565f89",
                                  "#414868",     "#7aa2f7", "#bb9af7", "#9ece6a",
                                  "#e0af68",     "#f7768e", "#7dcfff"};
inline constexpr Theme Gruvbox{"gruvbox", "#282828", "#ebdbb2", "#928374", "#504945", "#fe8019",
                               "#d79921", "#b8bb26", "#fabd2f", "#fb4934", "#83a598"};
inline constexpr Theme Monochrome{"monochrome", "",        "#ffffff", "#888888",
                                  "#555555",    "#ffffff", "#bbbbbb", "#ffffff",
                                  "#ffffff",    "#ffffff", "#ffffff"};

// The theme list, in the order the interface steps through it.
inline constexpr std::array<Theme, 4> List{Catppuccin, TokyoNight, Gruvbox, Monochrome};

// Index of the first theme whose name equals `name` byte for byte.
std::optional<int> Lookup(std::string_view name);

// The index `step` places after `index` in the list, wrapping both ways.
int Cycle(int index, int step);

}  // namespace corvale::theme
