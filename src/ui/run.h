// The interface's entry point, called by the program entry once start-up
// has decided what relay (if any) to connect to.
#pragma once

#include <string>
#include <vector>

#include "cfg/config.h"
#include "common/error.h"

namespace corvale::ui {

struct RunOptions {
  std::string InitialRelay;  // "host:port"; empty: start on the splash screen
  std::string InitialSecret;
  std::string StartingThemeName;            // exact theme name; empty or unknown keeps the default
  std::string InitialRelayKey{};            // from a cv1s join string; empty: plaintext
  std::vector<cfg::SavedTunnel> Tunnels{};  // saved for InitialRelay, asked for again
};

// Runs the full-screen interface until the user quits.
Status Run(const RunOptions& opts);

}  // namespace corvale::ui
