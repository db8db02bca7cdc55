// Joining blocks of text side by side or top to bottom.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>

namespace corvale::style {

// Where a shorter block sits along the joining edge. Center puts an odd
// spare line or column below / to the right.
enum class Position { Start, Center, End };
inline constexpr Position Top = Position::Start;
inline constexpr Position Bottom = Position::End;
inline constexpr Position Left = Position::Start;
inline constexpr Position Right = Position::End;
inline constexpr Position Center = Position::Center;

// Blocks side by side: each block's lines are filled with blanks to the
// block's width, and shorter blocks get blank lines above/below by `pos`.
std::string JoinHorizontal(Position pos, std::span<const std::string_view> blocks);
std::string JoinHorizontal(Position pos, std::span<const std::string> blocks);
// Blocks top to bottom: every line is filled to the widest line, blanks
// going right, left or both sides by `pos`.
std::string JoinVertical(Position pos, std::span<const std::string_view> blocks);
std::string JoinVertical(Position pos, std::span<const std::string> blocks);

// Anything that reads as text: std::string, std::string_view, literals.
template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <Text... S>
std::string JoinHorizontal(Position pos, const S&... blocks) {
  const std::array<std::string_view, sizeof...(S)> list = {std::string_view(blocks)...};
  return JoinHorizontal(pos, std::span<const std::string_view>(list));
}

template <Text... S>
std::string JoinVertical(Position pos, const S&... blocks) {
  const std::array<std::string_view, sizeof...(S)> list = {std::string_view(blocks)...};
  return JoinVertical(pos, std::span<const std::string_view>(list));
}

}  // namespace corvale::style
