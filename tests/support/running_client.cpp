/*
 * Runs a client::Client's Run loop on a jthread of its own and hands Run's Status to a
 * shared_future, so Stop, Done and Result can all check for it with bounded waits. The wait
 * helpers call WaitUntil with a predicate over a fresh Snapshot taken at each check.
 */
#include "support/running_client.h"

#include <algorithm>

#include "support/wait.h"

namespace corvale::testing {

RunningClient::RunningClient(client::Config cfg) : client_(client::Client::New(std::move(cfg))) {
  std::promise<Status> p;
  done_ = p.get_future().share();
  // The lambda holds its own shared_ptr copy, so the client lives as long as Run does; mutable is
  // needed to call set_value on the moved-in promise.
  thread_ = std::jthread(
      [c = client_, p = std::move(p)](std::stop_token st) mutable { p.set_value(c->Run(st)); });
}

RunningClient::~RunningClient() {
  // Requesting stop first lets Run see its stop_token and return, so that the join can finish.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool RunningClient::WaitFor(const std::function<bool(const client::Snapshot&)>& pred, Ms limit) {
  return WaitUntil([&] { return pred(client_->Snapshot()); }, limit);
}

bool RunningClient::WaitStatus(client::ConnStatus s, Ms limit) {
  return WaitFor([s](const client::Snapshot& snap) { return snap.Status == s; }, limit);
}

std::optional<client::Tunnel> RunningClient::WaitTunnel(std::uint32_t tid, client::TunnelState st,
                                                        Ms limit) {
  std::optional<client::Tunnel> found;
  WaitFor(
      [&](const client::Snapshot& s) {
        auto t = std::find_if(s.Tunnels.begin(), s.Tunnels.end(),
                              [&](auto& t) { return t.Tid == tid && t.State == st; });
        // Once a matching tunnel is copied into found, the predicate returns true and the wait
        // ends; found stays nullopt when limit passes first.
        if (t != s.Tunnels.end()) found = *t;
        return found.has_value();
      },
      limit);
  return found;
}

bool RunningClient::Stop(Ms limit) {
  // Only signals and waits; the thread itself is joined in the destructor.
  thread_.request_stop();
  return done_.wait_for(limit) == std::future_status::ready;
}

bool RunningClient::Done() const {
  return done_.wait_for(Ms(0)) == std::future_status::ready;
}

std::optional<Status> RunningClient::Result(Ms limit) {
  if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  // A shared_future can be read repeatedly, so Result may be called more than once.
  return done_.get();
}

}  // namespace corvale::testing
