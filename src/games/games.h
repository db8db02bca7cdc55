// The built-in catalogue of game servers and the ports each one needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvale::games {

// One port a game's server uses.
struct PortSpec {
  std::string Proto;  // "Tcp" or "Udp"
  std::uint16_t LocalPort = 0;
  std::uint16_t PublicPort = 0;  // 0: the relay chooses

  bool operator==(const PortSpec&) const = default;
};

// One game.
struct Preset {
  std::string Name;
  std::string Note;             // display text only
  std::vector<PortSpec> Ports;  // in the order their tunnels are requested; never empty

  bool operator==(const Preset&) const = default;
};

// The nine built-in presets, in display order. Every call returns a fresh
// list the caller owns.
std::vector<Preset> All();

}  // namespace corvale::games
