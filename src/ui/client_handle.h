// What the interface needs of the tunnel client: hand it commands and copy
// its state. The running client stands behind it in the program; tests put
// a recorder there to see which commands the screens send.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/client.h"

namespace corvale::ui {

class ClientHandle {
 public:
  virtual ~ClientHandle() = default;
  // Never waits; the client drops the command when its queue is full.
  virtual void Send(client::Command cmd) = 0;
  virtual client::Snapshot Snapshot() const = 0;
  // A line for the activity log, shown with the client's own.
  virtual void Log(std::string line) = 0;
};

// A tunnel client whose connection loop runs on a background thread until
// cancel is called (or the relay refuses the agent).
struct StartedClient {
  std::shared_ptr<ClientHandle> handle;
  std::function<void()> cancel;
};

// Creates the client for `cfg` and starts its loop. When the last copy of
// the handle goes, the loop is cancelled and given a short while to end.
StartedClient StartClient(client::Config cfg);

}  // namespace corvale::ui
