#include "theme/theme.h"

namespace corvale::theme {

using style::BorderKind;
using style::Style;

Styles Theme::Styles() const {
  // Each style starts empty: none inherits from another.
  theme::Styles s;
  s.Title = Style().Foreground(Accent).Bold();
  s.Subtle = Style().Foreground(Subtle);
  s.Accent = Style().Foreground(Accent);
  s.Accent2 = Style().Foreground(Accent2);
  s.Success = Style().Foreground(Success);
  s.Warning = Style().Foreground(Warning);
  s.Error = Style().Foreground(Error);
  s.Info = Style().Foreground(Info);
  s.Border = Style().Foreground(Border);
  s.Box = Style().Border(BorderKind::Rounded).BorderForeground(Border).Padding(0, 1);
  s.BoxTitle = Style().Foreground(Accent).Bold().Padding(0, 1);
  s.Footer = Style().Foreground(Subtle).Padding(0, 1);
  // A theme without a background of its own (the terminal's) needs a fixed
  // dark text on the accent, or the selection would be light on light.
  s.Selected = Style()
                   .Foreground(style::Color(Background.empty() ? "#000000" : Background))
                   .Background(Accent)
                   .Bold();
  s.InputField = Style()
                     .Foreground(Foreground)
                     .Border(BorderKind::Normal, false, false, true, false)
                     .BorderForeground(Border);
  s.InputFocus = Style()
                     .Foreground(Foreground)
                     .Border(BorderKind::Normal, false, false, true, false)
                     .BorderForeground(Accent);
  return s;
}

std::optional<int> Lookup(std::string_view name) {
  for (std::size_t i = 0; i < List.size(); ++i) {
    if (List[i].Name == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

int Cycle(int index, int step) {
  const int n = static_cast<int>(List.size());
  return ((index + step) % n + n) % n;
}

}  // namespace corvale::theme
