/*
 * Drives a fault-agent child process through a line protocol on its stdin and stdout, and hosts a
 * TCP service that never answers. AgentProcess waits for a "ready" line when it is built. It then
 * sends "add", "snap" and "quit" commands, and parses each snapshot from typed lines up to an
 * "end" line. WaitFor repeats Snap until a predicate holds. SilentService runs one accept thread
 * that stores a duplicate of each accepted descriptor in a list guarded by mu_. Stop joins that
 * thread before it closes the listener and clears the list.
 */
#include "support.h"

#include <iostream>
#include <sstream>

namespace corvale::faults {

// ---- AgentProcess ----

bool AgentSnap::HasLog(const std::string& part) const {
  return CountHolding(logs, part) > 0;
}

// Scans from the newest end, so the first match is the latest; e.g. logs {"a", "xb", "cx"} with
// part "x" returns 2.
long AgentSnap::LastLog(const std::string& part) const {
  // The index is signed so that i can reach -1 and end the loop; with an unsigned index, i >= 0
  // would always hold.
  for (long i = static_cast<long>(logs.size()) - 1; i >= 0; --i) {
    if (logs[static_cast<std::size_t>(i)].find(part) != std::string::npos) return i;
  }
  return -1;
}

// "--pause-ms" is passed only when pauseMs >= 0; e.g. pauseMs 0 gives the arguments {relay,
// secret, "--pause-ms", "0"}.
AgentProcess::AgentProcess(const std::string& relay, const std::string& secret, long pauseMs)
    : child_(BinaryPath("tests/faults/fault-agent"),
             pauseMs >= 0
                 ? std::vector<std::string>{relay, secret, "--pause-ms", std::to_string(pauseMs)}
                 : std::vector<std::string>{relay, secret}) {
  // No line within ten seconds, or any line other than exactly "ready", leaves ok() false.
  auto line = child_.ReadLine(10000ms);
  ready_ = line && *line == "ready";
}

AgentProcess::~AgentProcess() {
  if (child_.pid() > 0) {
    child_.WriteLine("quit");
    child_.CloseInput();
    // A -1 from Wait is taken to mean the child is still running, so it is killed.
    if (child_.Wait(10000ms) == -1) child_.Signal(SIGKILL);
  }
}

void AgentProcess::Add(const std::string& proto, std::uint16_t port, const std::string& local) {
  child_.WriteLine("add " + proto + " " + std::to_string(port) + " " + local);
}

bool AgentProcess::Alive() {
  if (child_.pid() <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 only while the child is still running; a reaped child or an
  // error reads as not alive.
  return ::waitpid(child_.pid(), &status, WNOHANG) == 0;
}

std::optional<AgentSnap> AgentProcess::Snap() {
  // A failed write, or a ten-second read timeout before "end", returns nullopt and drops the
  // partly filled snapshot.
  if (!child_.WriteLine("snap")) return std::nullopt;
  AgentSnap s;
  for (;;) {
    auto line = child_.ReadLine(10000ms);
    if (!line) return std::nullopt;
    if (*line == "end") return s;
    std::istringstream in(*line);
    std::string kind;
    in >> kind;
    if (kind == "status") {
      in >> s.status;
      // get() drops the single separator after the number, so getline keeps the rest of the line,
      // inner spaces included.
      in.get();
      std::getline(in, s.statusMsg);
    } else if (kind == "tunnel") {
      AgentTunnel t;
      in >> t.tid >> t.state >> t.port;
      in.get();
      std::getline(in, t.bound);
      s.tunnels.push_back(t);
    } else if (kind == "bytes") {
      in >> s.up >> s.down;
    } else if (kind == "res") {
      in >> s.fds >> s.threads >> s.rssKiB >> s.peakRssKiB;
    } else if (kind == "log") {
      // substr(4) strips the "log " prefix and keeps the text as sent.
      s.logs.push_back(line->substr(4));
    }
  }
}

void Report(const char* what, const AgentSnap& before, const AgentSnap& after) {
  std::cout << what << ": agent fds " << before.fds << " -> " << after.fds << ", threads "
            << before.threads << " -> " << after.threads << ", RSS " << before.rssKiB << " -> "
            << after.rssKiB << " KiB\n";
}

std::optional<AgentSnap> AgentProcess::WaitFor(const std::function<bool(const AgentSnap&)>& pred,
                                               Ms limit) {
  // A failed Snap stores nullopt in last and ends the wait, so the caller then receives nullopt.
  std::optional<AgentSnap> last;
  // The agent offers no change notification across the process boundary.
  WaitUntil([&] { return !(last = Snap()) || pred(*last); }, limit, 10ms);
  return last;
}

SilentService::SilentService() {
  if (!listener_.ok()) return;
  port_ = listener_.Port();
  thread_ = std::thread([this] {
    while (!stop_) {
      // The 50 ms accept limit lets the loop notice stop_ within about that time.
      Stream s = listener_.Accept(50ms);
      if (!s.ok()) continue;
      std::lock_guard lock(mu_);
      // The list is changed under mu_ because Held reads it from other threads.
      held_.emplace_back(::dup(s.fd()));
    }
  });
}

SilentService::~SilentService() {
  Stop();
}

int SilentService::Held() {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

void SilentService::Stop() {
  // exchange lets only the first call do the work; later calls, including the destructor's, return
  // at once.
  if (stop_.exchange(true)) return;
  // The join comes before Close, so Accept is never running while the listener is closed.
  if (thread_.joinable()) thread_.join();
  listener_.Close();
  std::lock_guard lock(mu_);
  held_.clear();
}

}  // namespace corvale::faults
