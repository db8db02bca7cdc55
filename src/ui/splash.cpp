// The splash screen: banner, tagline and the theme picker.
#include "style/style.h"
#include "ui/app.h"

namespace corvale::ui {

// The view points at static storage, so callers may keep it for the life of the program.
std::string_view banner() {
  static constexpr std::string_view kBanner =
      "\n"
      "  ██████╗ ██████╗ ██████╗ ██╗   ██╗ █████╗ ██╗     ███████╗\n"
      " ██╔════╝██╔═══██╗██╔══██╗██║   ██║██╔══██╗██║     ██╔════╝\n"
      " ██║     ██║   ██║██████╔╝██║   ██║███████║██║     █████╗\n"
      " ██║     ██║   ██║██╔══██╗╚██╗ ██╔╝██╔══██║██║     ██╔══╝\n"
      " ╚██████╗╚██████╔╝██║  ██║ ╚████╔╝ ██║  ██║███████╗███████╗\n"
      "  ╚═════╝ ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚══════╝╚══════╝\n"
      "            ─── lite ───\n";
  return kBanner;
}

// Theme keys go to cycleTheme, with +1 for right, l and tab and -1 for left and h. Enter or space
// moves to the setup screen. q or esc returns the Quit command with the state unchanged.
Step App::updateSplash(const tui::KeyMsg& key) const {
  const std::string name = key.name();
  if (name == "right" || name == "l" || name == "tab") return {cycleTheme(+1), nullptr};
  if (name == "left" || name == "h") return {cycleTheme(-1), nullptr};
  if (name == "enter" || name == " ") {
    App m = *this;
    m.screen = screenSetup;
    return {m, nullptr};
  }
  if (name == "q" || name == "esc") return {*this, tui::Quit()};
  return {*this, nullptr};
}

// One dot per colour, in a fixed order of six: Accent, Accent2, Success, Warning, Error and Info,
// separated by single spaces.
std::string renderSwatch(const theme::Theme& t) {
  std::string out;
  for (std::string_view c : {t.Accent, t.Accent2, t.Success, t.Warning, t.Error, t.Info}) {
    if (!out.empty()) out += ' ';
    out += style::Style().Foreground(style::Color(c)).Render("●");
  }
  return out;
}

// padV is the box's vertical padding: viewSplash passes 1 when the window is roomy and 0 when it
// is short. The row whose index equals themeIdx gets the marker and the Selected style.
std::string App::renderThemePicker(int padV) const {
  const theme::Styles s = styles();
  std::string body = s.BoxTitle.Render("theme") + "\n";
  for (std::size_t i = 0; i < theme::List.size(); ++i) {
    const theme::Theme& t = theme::List[i];
    body += "\n";
    if (static_cast<int>(i) == themeIdx) {
      body += s.Selected.Render(" ▸ " + std::string(t.Name) + " ") + "  " + renderSwatch(t);
    } else {
      body += "   " + s.Subtle.Render(t.Name) + "  " + renderSwatch(t);
    }
  }
  return s.Box.BorderForeground(style::Color(theme.Border)).Padding(padV, 3).Render(body);
}

std::string App::viewSplash() const {
  const theme::Styles s = styles();
  const std::string tagline = s.Accent2.Render("self-hosted tunnel — no website, no account");
  const std::string help = s.Subtle.Render("← →  cycle theme       enter  begin       q  quit");
  const std::string roomy = style::JoinVertical(
      style::Center, std::string(), s.Accent.Render(banner()), std::string(), tagline,
      std::string(), std::string(), renderThemePicker(1), std::string(), help);
  // This check is "<=" here, while the custom tunnel form needs its roomy layout strictly shorter
  // than the window.
  if (style::Height(roomy) <= height) return centerOnBlank(width, height, roomy);
  // A short window loses the spacing, never the key help.
  const std::string compact =
      style::JoinVertical(style::Center, s.Accent.Render(banner()), tagline, std::string(),
                          renderThemePicker(0), std::string(), help);
  return centerOnBlank(width, height, compact);
}

}  // namespace corvale::ui
