/*
 * Builds the catalogue of game presets anew on each call, with every port given as a protocol
 * name, a local port and a public port of 0, so the relay picks the public side.
 */
#include "games/games.h"

namespace corvale::games {

namespace {

PortSpec Tcp(std::uint16_t port) {
  return {"Tcp", port, 0};
}
PortSpec Udp(std::uint16_t port) {
  return {"Udp", port, 0};
}

}  // namespace

std::vector<Preset> All() {
  // Port ranges are written out one entry per port, e.g. Valheim's 2456-2458 as three UDP entries,
  // and where a game uses one number over both protocols the TCP entry comes first.
  return {
      {"Minecraft (Java)", "vanilla / modded \u2014 TCP 25565", {Tcp(25565)}},
      {"Minecraft (Bedrock)", "UDP 19132", {Udp(19132)}},
      {"Valheim", "UDP 2456-2458", {Udp(2456), Udp(2457), Udp(2458)}},
      {"Terraria", "TCP 7777", {Tcp(7777)}},
      {"Factorio", "UDP 34197", {Udp(34197)}},
      {"7 Days to Die",
       "UDP 26900-26902 + TCP 26900",
       {Tcp(26900), Udp(26900), Udp(26901), Udp(26902)}},
      {"Project Zomboid", "UDP 16261 + 16262", {Udp(16261), Udp(16262)}},
      {"ARK: Survival", "UDP 7777 + 7778 + 27015", {Udp(7777), Udp(7778), Udp(27015)}},
      {"CS / Source", "UDP 27015 + TCP 27015", {Tcp(27015), Udp(27015)}},
  };
}

}  // namespace corvale::games
