/*
 * Implements the end-to-end parties. Agent runs client::Client::Run on a jthread and polls its
 * snapshots. EchoServices serves TCP and UDP echo from one io thread. RelayProcess forks and execs
 * the relay binary and takes the first line on its stdout as the join string. CutProxy forwards
 * TCP, and its Cut closes only the accepted sides. The Asio objects live in pimpl structs whose
 * coroutines run on their own io_context thread, and each destructor stops that context and joins
 * the thread.
 */
#include "e2e.h"

#include <sys/prctl.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include <asio.hpp>
#include "test_paths.h"

namespace corvale::testing {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
// redirect_error makes an awaited operation store its error in ec instead of throwing.
auto nothrow(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

// ---- Agent ----

Agent::Agent(client::Config cfg) : c_(client::Client::New(std::move(cfg))) {
  // Run gets the jthread's stop token, which the destructor signals. done_ is stored after
  // result_, so Done() returning true means Result() is already written.
  t_ = std::jthread([this](std::stop_token st) {
    result_ = c_->Run(st);
    done_ = true;
  });
}

Agent::~Agent() {
  // The stop request comes first because Run's token is what ends the thread that join waits for.
  t_.request_stop();
  if (t_.joinable()) t_.join();
}

bool Agent::WaitFor(const std::function<bool(const client::Snapshot&)>& pred, Ms limit) {
  return WaitUntil([&] { return pred(c_->Snapshot()); }, limit);
}

bool Agent::WaitStatus(client::ConnStatus s, Ms limit) {
  return WaitFor([s](const client::Snapshot& snap) { return snap.Status == s; }, limit);
}

// found is set only when the tunnel is seen in state st; a timeout returns nullopt even if the
// tunnel exists in another state.
std::optional<client::Tunnel> Agent::WaitTunnel(std::uint32_t tid, client::TunnelState st,
                                                Ms limit) {
  std::optional<client::Tunnel> found;
  WaitFor(
      [&](const client::Snapshot& s) {
        for (const auto& t : s.Tunnels) {
          if (t.Tid == tid && t.State == st) {
            found = t;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// ---- EchoServices ----

struct EchoServices::Impl {
  asio::io_context io{1};
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket udpSock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  // Half-closes the socket after end of stream or a read error, so the client sees its own end
  // come back.
  static asio::awaitable<void> echo(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    std::vector<char> buf(65536);
    for (;;) {
      asio::error_code ec;
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), nothrow(ec));
      // Bytes that arrive together with an error, such as end of stream, are still written back
      // before the loop breaks.
      if (n > 0) {
        asio::error_code wec;
        co_await asio::async_write(s, asio::buffer(buf.data(), n), nothrow(wec));
        if (wec) co_return;
      }
      if (ec) break;
    }
    asio::error_code ignore;
    s.shutdown(tcp::socket::shutdown_send, ignore);
  }
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket s = co_await acc.async_accept(nothrow(ec));
      if (ec) co_return;
      asio::co_spawn(io, echo(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> udpLoop() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      asio::error_code ec;
      std::size_t n = co_await udpSock.async_receive_from(asio::buffer(buf), from, nothrow(ec));
      // operation_aborted ends the loop; any other receive error is skipped and receiving goes on.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // The send error is not checked, so a failed reply does not stop the loop.
      co_await udpSock.async_send_to(asio::buffer(buf.data(), n), from, nothrow(ec));
    }
  }
};

EchoServices::EchoServices() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  asio::co_spawn(impl_->io, impl_->udpLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

EchoServices::~EchoServices() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string EchoServices::TcpAddr() const {
  return "127.0.0.1:" + std::to_string(impl_->acc.local_endpoint().port());
}
std::string EchoServices::UdpAddr() const {
  return "127.0.0.1:" + std::to_string(impl_->udpSock.local_endpoint().port());
}

// ---- RelayProcess ----

RelayProcess::RelayProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of other exec'd programs; the copy that dup2 makes on fd 1
  // does not carry the flag, so the relay keeps it.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string bin = std::string(CORVALE_BINARY_DIR) + "/app/relay/corvale-relay";
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is built here: between fork and exec only
  // async-signal-safe calls are sound in a process with threads.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      // Compares the name up to and including '='; e.g. the entry "NAME=v" replaces an inherited
      // "NAME=..." but not "NAMEX=...".
      return v.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
    if (!replaced) vars.push_back(v);
  }
  for (const auto& e : env) {
    // An entry ending right after '=' only removes the inherited variable; "NAME=" itself is not
    // added.
    if (e.find('=') + 1 != e.size()) vars.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test binary that dies must not leave its relay running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // exits instead.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    // stderr goes to /dev/null, and only stdout reaches the pipe.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Fd rd(out[0]);
  if (pid_ < 0) return;
  // The join string is the first line.
  std::string line;
  // Waits up to ten seconds, in 200 ms polls, for a newline; an empty join_ then leaves ok()
  // false.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{rd.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    // End of file or a read error means stdout closed before a full line arrived.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Anything after the first newline is discarded.
  if (auto nl = line.find('\n'); nl != std::string::npos) join_ = line.substr(0, nl);
}

// Polls every 10 ms up to 500 times, about five seconds, then sends SIGKILL and returns -1. On
// success it returns the raw waitpid status.
int RelayProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  // With pid_ reset, the destructor's call to Stop returns at once.
  pid_ = -1;
  return -1;
}

// Unlike Stop, a timeout here leaves the process running and pid_ set, so the destructor still
// stops it.
int RelayProcess::Wait(Ms limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

RelayProcess::~RelayProcess() { Stop(); }

// ---- CutProxy ----

struct CutProxy::Impl {
  asio::io_context io{1};
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t upstream;
  std::vector<std::shared_ptr<tcp::socket>> down, up;
  std::thread thread;

  // Ends on the first read or write error without shutting down the other socket, so after a Cut
  // the upstream side stays open.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::vector<char> buf(65536);
    for (;;) {
      asio::error_code ec;
      std::size_t n = co_await from->async_read_some(asio::buffer(buf), nothrow(ec));
      if (ec) co_return;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), nothrow(ec));
      if (ec) co_return;
    }
  }
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      asio::error_code ec;
      // The socket is built from the accept result before ec is checked; on an error the coroutine
      // returns right after.
      auto d = std::make_shared<tcp::socket>(co_await acc.async_accept(nothrow(ec)));
      if (ec) co_return;
      auto u = std::make_shared<tcp::socket>(io);
      co_await u->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream),
                                nothrow(ec));
      if (ec) continue;
      d->set_option(tcp::no_delay(true));
      u->set_option(tcp::no_delay(true));
      down.push_back(d);
      up.push_back(u);
      asio::co_spawn(io, pump(d, u), asio::detached);
      asio::co_spawn(io, pump(u, d), asio::detached);
    }
  }
};

CutProxy::CutProxy(std::uint16_t upstream) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream;
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

CutProxy::~CutProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string CutProxy::Addr() const {
  return "127.0.0.1:" + std::to_string(impl_->acc.local_endpoint().port());
}

void CutProxy::Cut() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    for (auto& d : impl_->down) {
      asio::error_code ec;
      d->close(ec);
    }
    // Clearing the list means a later Cut does not close these sockets again; up is not touched.
    impl_->down.clear();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace corvale::testing
