// The shared state's reservations of departed agents' public ports.
#include <algorithm>

#include "net/token.h"
#include "relay/shared_state.h"

namespace corvale::relay {
namespace {

std::string agentText(const AgentKey& owner) {
  return "agent " + Quoted(owner.first);
}

}  // namespace

std::string PortText(PublicPort p) {
  return std::to_string(p.port) + (p.udp ? "/udp" : "/tcp");
}

void SharedState::KeepPorts(const AgentKey& owner, const std::vector<PublicPort>& ports,
                            const asio::any_io_executor& ex) {
  if (opts.Grace.count() <= 0 || ports.empty()) return;
  std::unique_lock lock(mu_);
  const auto until = Clock::now() + opts.Grace;
  std::string list;
  for (PublicPort p : ports) {
    auto [it, added] = kept_.insert_or_assign(p, Kept{owner, until});
    (void)it;
    if (added) keptCount_.Add(1);
    list += (list.empty() ? "" : ", ") + PortText(p);
  }
  log("ports " + list + " of " + agentText(owner) + " kept for it for " +
      FormatDuration(opts.Grace));
  if (expiring_ || kept_.empty()) return;
  expiring_ = true;
  lock.unlock();  // the expiry may start right here, and takes the lock itself
  asio::co_spawn(ex, expiry(), asio::detached);
}

bool SharedState::HeldForOther(PublicPort port, const AgentKey& who) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(port);
  if (it == kept_.end()) return false;
  // The timer may not have run yet: an ended reservation holds nothing.
  if (it->second.until <= Clock::now()) {
    expireKept(Clock::now());
    return false;
  }
  return it->second.owner != who;
}

void SharedState::Claimed(PublicPort port, const AgentKey& who) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(port);
  if (it == kept_.end() || it->second.owner != who) return;
  log("port " + PortText(port) + " given back to " + agentText(who));
  kept_.erase(it);
  keptCount_.Drain(1);
}

void SharedState::expireKept(Clock::time_point now) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    log("port " + PortText(it->first) + " released: " + agentText(it->second.owner) +
        " did not come back within " + FormatDuration(opts.Grace));
    it = kept_.erase(it);
    keptCount_.Drain(1);
  }
}

void SharedState::dropSoonestKept() {
  while (keptCount_.AboveHigh() && !kept_.empty()) {
    auto soonest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    });
    log("port " + PortText(soonest->first) + " of " + agentText(soonest->second.owner) +
        " released early: more than " + std::to_string(opts.MaxKeptPorts) + " ports are kept");
    kept_.erase(soonest);
    keptCount_.Drain(1);
  }
}

asio::awaitable<void> SharedState::expiry() {
  // One coroutine for all reservations: each grace is the same length, so
  // the soonest to end is always known and one timer does.
  // Sessions on other threads keep and claim ports meanwhile: the lock is
  // held between waits, never across one.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (kept_.empty()) {
        expiring_ = false;
        co_return;
      }
      auto soonest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      });
      timer.expires_at(soonest->second.until);
    }
    auto [ec] = co_await timer.async_wait(net::use_tuple);
    std::lock_guard lock(mu_);
    if (ec) {
      expiring_ = false;
      co_return;
    }
    expireKept(Clock::now());
  }
}

}  // namespace corvale::relay
