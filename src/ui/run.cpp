#include "ui/run.h"

#include <cstdlib>

#include "style/color.h"
#include "style/width.h"
#include "theme/theme.h"
#include "tui/tui.h"
#include "ui/app.h"

namespace corvale::ui {

App FromOptions(const RunOptions& opts) {
  App m = New();
  if (!opts.StartingThemeName.empty()) {
    if (auto idx = theme::Lookup(opts.StartingThemeName)) {
      m.themeIdx = *idx;
      m.theme = theme::List[static_cast<std::size_t>(*idx)];
    }
  }
  if (!opts.InitialRelay.empty())
    m = m.startWith(opts.InitialRelay, opts.InitialSecret, opts.InitialRelayKey)
            .withSavedTunnels(opts.Tunnels);
  return m;
}

Status Run(const RunOptions& opts) {
  App m = FromOptions(opts);
  tui::Options options;
  options.altScreen = true;
  options.mouseCellMotion = true;
  options.runeWidth = style::RuneWidth;  // lines are cut by the width the views are laid out with
  // A Windows console without VT processing would print colour codes raw.
  options.showsColours = [](bool yes) {
    if (!yes || std::getenv("NO_COLOR") != nullptr) {
      style::SetColorProfile(style::Profile::None);
    } else {
      style::SetColorProfile(style::Profile::TrueColor);
    }
  };
  tui::Program<App> program(std::move(m), std::move(options));
  auto result = program.Run();
  if (!result) return result.error();
  return {};
}

}  // namespace corvale::ui
