// Tunnels that survive a restart: the list on the screen is kept in the
// config file, and the saved list is asked for again at the next start.
#include <algorithm>

#include "ui/app.h"

namespace corvale::ui {
namespace {

// The client's table holds the protocol as the wire names it.
client::CmdAddTunnel toCommand(const cfg::SavedTunnel& t) {
  client::CmdAddTunnel add{t.Proto == "udp" ? "Udp" : "Tcp", t.Port, t.Local, t.Label};
  add.Proxy = t.Proxy == "v1"   ? client::ProxyHeader::V1
              : t.Proxy == "v2" ? client::ProxyHeader::V2
                                : client::ProxyHeader::Off;
  return add;
}

cfg::SavedTunnel fromTunnel(const client::Tunnel& t) {
  cfg::SavedTunnel s;
  s.Proto = t.Proto == "Udp" ? "udp" : "tcp";
  s.Local = t.LocalAddr;
  // Granted once open; until then what was asked for, so a port the relay
  // chose is asked for again next time.
  s.Port = t.PublicPort;
  s.Label = t.Label;
  s.Proxy = t.Proxy == client::ProxyHeader::V1   ? "v1"
            : t.Proxy == client::ProxyHeader::V2 ? "v2"
                                                 : "";
  return s;
}

// Only a file that already holds this relay gets the list: a run that has no
// saved config, or one saved for another relay, writes nothing.
void writeTunnels(const std::string& relay, const std::vector<cfg::SavedTunnel>& tunnels) {
  auto file = cfg::Load();
  if (!file || relay.empty() || file->Relay != relay || file->Tunnels == tunnels) return;
  file->Tunnels = tunnels;
  (void)cfg::Save(*file);  // as elsewhere, a file that cannot be written is not shown
}

// Commands wait in a small queue in the client: a long list goes in parts.
constexpr std::size_t kAsksPerTick = 16;

}  // namespace

App App::withSavedTunnels(std::vector<cfg::SavedTunnel> saved) const {
  App m = *this;
  if (saved.empty()) return m;
  if (m.modal == modalPresets) m.modal = modalNone;
  m.savedTunnels = saved;
  m.restore = std::move(saved);
  m.restoreAsked = 0;
  m.restored = false;
  return m;
}

App App::syncSavedTunnels() const {
  App m = *this;
  if (!m.client) return m;
  if (!m.restore.empty()) {
    if (m.snapshot.Status != client::StatusConnected) return m;
    const std::size_t n = std::min(kAsksPerTick, m.restore.size());
    for (std::size_t i = 0; i < n; ++i) m.client->Send(toCommand(m.restore[i]));
    m.restore.erase(m.restore.begin(), m.restore.begin() + static_cast<std::ptrdiff_t>(n));
    m.restoreAsked += n;
    return m;
  }
  // Until every tunnel asked for is in the list, the list is not the whole
  // story and must not replace the saved one.
  if (!m.restored) {
    if (m.snapshot.Tunnels.size() < m.restoreAsked) return m;
    m.restored = true;
  }
  std::vector<cfg::SavedTunnel> now;
  for (const client::Tunnel& t : m.snapshot.Tunnels) now.push_back(fromTunnel(t));
  if (now == m.savedTunnels) return m;
  writeTunnels(m.snapshot.RelayAddr, now);
  m.savedTunnels = std::move(now);
  return m;
}

}  // namespace corvale::ui
