// Tunnels that survive a restart: the saved list is asked for again once
// connected, and the config file follows the list on the screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cfg/config.h"
#include "ui_test_util.h"

namespace corvale::ui {
namespace {

namespace fs = std::filesystem;
using client::ProxyHeader;

using SavedTunnels = testing::ConfigHomeTest;

const std::vector<cfg::SavedTunnel> kSaved = {
    {"tcp", "127.0.0.1:25565", 0, "Minecraft", ""},
    {"udp", "[::1]:2456", 31001, "", "v2"},
};

// The client's row for a saved tunnel, as it stands after the relay's answer.
client::Tunnel Row(std::uint32_t tid, const cfg::SavedTunnel& s, std::uint16_t port) {
  client::Tunnel t;
  t.Tid = tid;
  t.Proto = s.Proto == "udp" ? "Udp" : "Tcp";
  t.PublicPort = port;
  t.LocalAddr = s.Local;
  t.Label = s.Label;
  t.Proxy = s.Proxy == "v2"   ? ProxyHeader::V2
            : s.Proxy == "v1" ? ProxyHeader::V1
                              : ProxyHeader::Off;
  t.State = port != 0 ? client::TunnelOpen : client::TunnelPending;
  return t;
}

App Tick(App m) {
  return m.Update(tui::Msg(tickMsg{})).first;
}

TEST_F(SavedTunnels, AskedForAgainOnceConnectedAndThePickerStaysClosed) {
  auto rec = std::make_shared<testing::Recorder>();
  EXPECT_EQ(New().startWithClient(rec).withSavedTunnels({}).modal, modalPresets);

  App m = New().startWithClient(rec).withSavedTunnels(kSaved);
  EXPECT_EQ(m.modal, modalNone);
  m = Tick(m);
  EXPECT_TRUE(rec->sent.empty()) << "asked for before the relay accepted the agent";
  rec->snap.Status = client::StatusConnected;
  m = Tick(Tick(m));
  ASSERT_EQ(rec->sent.size(), 2u);
  const auto* tcp = std::get_if<client::CmdAddTunnel>(&rec->sent[0]);
  const auto* udp = std::get_if<client::CmdAddTunnel>(&rec->sent[1]);
  ASSERT_TRUE(tcp && udp);
  EXPECT_EQ(tcp->Proto, "Tcp");
  EXPECT_EQ(tcp->PublicPort, 0);
  EXPECT_EQ(tcp->LocalAddr, "127.0.0.1:25565");
  EXPECT_EQ(tcp->Label, "Minecraft");
  EXPECT_EQ(tcp->Proxy, ProxyHeader::Off);
  EXPECT_EQ(udp->Proto, "Udp");
  EXPECT_EQ(udp->PublicPort, 31001);
  EXPECT_EQ(udp->LocalAddr, "[::1]:2456");
  EXPECT_EQ(udp->Proxy, ProxyHeader::V2);
}

TEST_F(SavedTunnels, TheFileFollowsTheListAndKeepsTheRest) {
  ASSERT_TRUE(cfg::Save(cfg::Config{"r:1", "s", "gruvbox", "", kSaved}).ok());
  const std::string before = configText();
  auto rec = std::make_shared<testing::Recorder>();
  rec->snap.RelayAddr = "r:1";
  rec->snap.Status = client::StatusConnected;
  App m = Tick(New().startWithClient(rec).withSavedTunnels(kSaved));
  ASSERT_EQ(rec->sent.size(), 2u);

  // Until the tunnels asked for are in the list, the saved list stays; so
  // does a list that only says what the file already holds.
  m = Tick(m);
  EXPECT_EQ(configText(), before);
  rec->snap.Tunnels = {Row(1, kSaved[0], 0), Row(2, kSaved[1], 31001)};
  m = Tick(m);
  EXPECT_EQ(configText(), before);

  // The relay granted the port-0 tunnel a port: saved, theme and secret kept.
  rec->snap.Tunnels[0] = Row(1, kSaved[0], 30500);
  m = Tick(m);
  auto file = cfg::Load();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Secret, "s");
  EXPECT_EQ(file->Theme, "gruvbox");
  ASSERT_EQ(file->Tunnels.size(), 2u);
  EXPECT_EQ(file->Tunnels[0], (cfg::SavedTunnel{"tcp", "127.0.0.1:25565", 30500, "Minecraft", ""}));
  EXPECT_EQ(file->Tunnels[1], kSaved[1]);

  // Nothing changed: nothing written (a mark put in the file stays).
  std::ofstream(dir_ / "corvale-lite" / "config.toml", std::ios::app) << "# mark\n";
  m = Tick(m);
  EXPECT_NE(configText().find("# mark"), std::string::npos);

  // Deleted, then added: each change is written.
  rec->snap.Tunnels.erase(rec->snap.Tunnels.begin());
  m = Tick(m);
  file = cfg::Load();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Tunnels, (std::vector<cfg::SavedTunnel>{kSaved[1]}));
  rec->snap.Tunnels.push_back(Row(3, {"tcp", "h:22", 0, "ssh", "v1"}, 0));
  m = Tick(m);
  file = cfg::Load();
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->Tunnels.size(), 2u);
  EXPECT_EQ(file->Tunnels[1], (cfg::SavedTunnel{"tcp", "h:22", 0, "ssh", "v1"}));
}

// Only a file saved for this relay is rewritten; without one nothing is created.
TEST_F(SavedTunnels, NoFileOrAnotherRelaysFileIsLeftAlone) {
  for (bool otherRelay : {false, true}) {
    fs::remove_all(dir_ / "corvale-lite");
    if (otherRelay) {
      ASSERT_TRUE(cfg::Save(cfg::Config{"other:1", "s", ""}).ok());
    }
    const std::string before = configText();
    auto rec = std::make_shared<testing::Recorder>();
    rec->snap.RelayAddr = "r:1";
    rec->snap.Status = client::StatusConnected;
    App m = Tick(testing::OnMain(rec));
    rec->snap.Tunnels = {Row(1, kSaved[0], 30500)};
    m = Tick(m);
    EXPECT_EQ(fs::exists(dir_ / "corvale-lite" / "config.toml"), otherRelay);
    EXPECT_EQ(configText(), before);
  }
}

}  // namespace
}  // namespace corvale::ui
