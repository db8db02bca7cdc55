/*
 * Checks the game preset catalogue from All(): its exact entries and their order, shape rules for
 * every entry, and that each call returns an independent list.
 */
#include "games/games.h"

#include <gtest/gtest.h>

namespace corvale::games {
namespace {

// Both helpers leave the public port at 0, which EntriesAreWellFormed requires of every entry.
PortSpec Tcp(std::uint16_t p) {
  return {"Tcp", p, 0};
}
PortSpec Udp(std::uint16_t p) {
  return {"Udp", p, 0};
}

TEST(Games, CatalogueInOrder) {
  // Within each preset, TCP entries come before UDP entries and ports ascend; e.g. 7 Days to Die
  // starts with Tcp(26900).
  const std::vector<Preset> want = {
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
  const std::vector<Preset> got = All();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // SCOPED_TRACE tags any failure inside the loop with the name of the preset.
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i], want[i]);
  }
}

TEST(Games, EntriesAreWellFormed) {
  std::size_t longest = 0;
  for (const Preset& p : All()) {
    SCOPED_TRACE(p.Name);
    EXPECT_FALSE(p.Ports.empty());
    longest = std::max(longest, p.Name.size());
    for (const PortSpec& port : p.Ports) {
      EXPECT_TRUE(port.Proto == "Tcp" || port.Proto == "Udp") << port.Proto;
      EXPECT_NE(port.LocalPort, 0);
      EXPECT_EQ(port.PublicPort, 0);
    }
    // The em dash appears in the first note only.
    EXPECT_EQ(p.Note.find("\u2014") != std::string::npos, p.Name == "Minecraft (Java)");
  }
  // 19 is the length of "Minecraft (Bedrock)", the longest name, so adding a longer name fails
  // this check.
  EXPECT_EQ(longest, 19u);
}

TEST(Games, EachCallReturnsAFreshList) {
  std::vector<Preset> first = All();
  // Changing the first list must not reach the second one; index 5 is 7 Days to Die, which has
  // four ports.
  first[0].Name = "changed";
  first[5].Ports.clear();
  first.pop_back();
  const std::vector<Preset> second = All();
  ASSERT_EQ(second.size(), 9u);
  EXPECT_EQ(second[0].Name, "Minecraft (Java)");
  EXPECT_EQ(second[5].Ports.size(), 4u);
  EXPECT_EQ(second[8].Name, "CS / Source");
}

}  // namespace
}  // namespace corvale::games
