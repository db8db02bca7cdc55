#include "ui/client_handle.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "sys/sys.h"

namespace corvale::ui {
namespace {

// How long ending the program waits for the connection loop to notice its
// cancelled token before leaving it behind.
constexpr std::chrono::seconds kStopGrace{3};

class RunningClient final : public ClientHandle {
 public:
  explicit RunningClient(std::shared_ptr<client::Client> c) : client_(std::move(c)) {
    done_ = std::make_shared<Done>();
    thread_ = std::thread([c = client_, token = source_.get_token(), done = done_] {
      (void)c->Run(token);
      std::lock_guard lock(done->mu);
      done->flag = true;
      done->cv.notify_all();
    });
  }

  ~RunningClient() override {
    source_.request_stop();
    std::unique_lock lock(done_->mu);
    const bool ended = done_->cv.wait_for(lock, kStopGrace, [&] { return done_->flag; });
    lock.unlock();
    // A loop stuck in a system call must not hold the user's terminal
    // hostage: it keeps its own references and ends with the process.
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void Send(client::Command cmd) override { client_->Send(std::move(cmd)); }
  client::Snapshot Snapshot() const override { return client_->Snapshot(); }
  void Log(std::string line) override { client_->Log(std::move(line)); }

  std::stop_source& source() { return source_; }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool flag = false;
  };

  std::shared_ptr<client::Client> client_;
  std::stop_source source_;
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

// For tests only: CORVALE_TEST_SILENCE_MS shortens the silence rule to that
// many milliseconds (and the Hello limit with it), so that a journey with a
// frozen relay ends in seconds.
void applyTestLimits(client::Config& cfg) {
  const std::string ms = sys::GetEnv("CORVALE_TEST_SILENCE_MS").value_or("");
  if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos || ms.size() > 9)
    return;
  const std::chrono::milliseconds limit(std::stol(ms));
  if (limit.count() == 0) return;
  cfg.SilenceLimit = limit;
  cfg.HelloLimit = std::min(cfg.HelloLimit, limit);
}

}  // namespace

StartedClient StartClient(client::Config cfg) {
  applyTestLimits(cfg);
  auto rc = std::make_shared<RunningClient>(client::Client::New(std::move(cfg)));
  std::stop_source src = rc->source();
  StartedClient s;
  s.cancel = [src]() mutable { src.request_stop(); };
  s.handle = std::move(rc);
  return s;
}

}  // namespace corvale::ui
