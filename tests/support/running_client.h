// The real tunnel client running its connection loop on a thread of its own
// until stopped or destroyed. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "client/client.h"

namespace corvale::testing {

class RunningClient {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kLimit{10000};

  explicit RunningClient(client::Config cfg);
  ~RunningClient();
  client::Client& operator*() { return *client_; }
  client::Client* operator->() { return client_.get(); }

  // Waits until pred holds for a snapshot.
  bool WaitFor(const std::function<bool(const client::Snapshot&)>& pred, Ms limit = kLimit);
  bool WaitStatus(client::ConnStatus s, Ms limit = kLimit);
  // Waits until tunnel tid has the state; the tunnel then.
  std::optional<client::Tunnel> WaitTunnel(std::uint32_t tid, client::TunnelState st,
                                           Ms limit = kLimit);
  // Requests stop; true when Run returned within limit.
  bool Stop(Ms limit = kLimit);
  // True when Run has returned.
  bool Done() const;
  // What Run returned, once it has within limit.
  std::optional<Status> Result(Ms limit = kLimit);

 private:
  std::shared_ptr<client::Client> client_;
  std::shared_future<Status> done_;
  std::jthread thread_;
};

}  // namespace corvale::testing
