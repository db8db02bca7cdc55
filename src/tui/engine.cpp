/*
 * Runs a program's message loop on a terminal. Engine holds the options and a Mailbox, and Run
 * builds a Loop that opens the terminal and turns on the requested modes. The loop repeats these
 * steps: pass queued messages to update, draw the view at most once per frame, write the output,
 * then sleep in the terminal's Wait until input, a resize, a posted message, a timer, the next
 * frame or the escape timeout. Commands that wrap a ready message are queued at once; others run
 * on Runner threads and send their results back through the Mailbox. Teardown runs after the loop
 * whether it returned or threw.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "tui/decoder.h"
#include "tui/program.h"
#include "tui/renderer.h"
#include "tui/terminal.h"
#include "tui/width.h"

namespace corvale::tui::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A command that threw; ends the loop with this text.
struct CmdFailedMsg {
  // The exception's text, used in the loop's error.
  std::string what;
};

// Messages from other threads. Outlives the Program when a Poster is kept.
struct Mailbox {
  // mu also guards term and finished, which Run and Teardown set.
  std::mutex mu;
  std::deque<Msg> q;
  Terminal* term = nullptr;  // woken on each message while the loop runs
  bool finished = false;     // the loop has ended: messages are dropped

  // Once finished is set, posts are dropped, such as a command result that arrives after the loop
  // ended.
  void Post(Msg m) {
    std::lock_guard lock(mu);
    if (finished) return;
    q.push_back(std::move(m));
    // Wake is called under the lock, so Teardown cannot clear term between the check and the call.
    if (term != nullptr) term->Wake();
  }
  // Moves all waiting messages in arrival order.
  void Drain(std::deque<Msg>& into) {
    std::lock_guard lock(mu);
    while (!q.empty()) {
      into.push_back(std::move(q.front()));
      q.pop_front();
    }
  }
};

// Runs commands off the loop thread. Threads are reused while idle and new
// ones start only when all are busy, so a blocking command never holds up
// another. Threads are detached and own the state they touch, so a command
// still running when the loop ends cannot outlive what it uses.
class Runner {
 public:
  // The mailbox is shared so that worker threads can still post after the Loop is gone.
  explicit Runner(std::shared_ptr<Mailbox> mb) : s_(std::make_shared<State>()) {
    s_->mb = std::move(mb);
  }
  ~Runner() { Close(); }

  // Jobs submitted after Close are dropped. A new detached thread starts only when no worker is
  // idle, and workers leave only on Close, so their number grows to the peak count of commands
  // running at once.
  void Submit(Cmd cmd) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->jobs.push_back(std::move(cmd));
    if (s_->idle > 0) {
      s_->cv.notify_one();
      return;
    }
    std::thread([s = s_] { Work(s); }).detach();
  }

  // Discards queued jobs and wakes idle workers, which return. Commands already running finish,
  // and their results go to a mailbox that drops them once Teardown marks it finished.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->jobs.clear();
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Cmd> jobs;
    // Workers waiting on cv; Submit reads this to choose between waking one and starting a thread.
    int idle = 0;
    bool closed = false;
    std::shared_ptr<Mailbox> mb;
  };

  // The lock is held except while a command runs. A worker counts as idle only while it waits.
  static void Work(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    while (true) {
      ++s->idle;
      s->cv.wait(lock, [&] { return s->closed || !s->jobs.empty(); });
      --s->idle;
      if (s->closed) return;
      Cmd cmd = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      Msg m;
      try {
        // An empty Msg means the command has nothing to report.
        m = cmd();
      } catch (const std::exception& e) {
        // A throwing command becomes a CmdFailedMsg, which ends the loop with an error.
        m = CmdFailedMsg{e.what()};
      } catch (...) {
        m = CmdFailedMsg{"unknown exception"};
      }
      if (!m.empty()) s->mb->Post(std::move(m));
      lock.lock();
    }
  }

  std::shared_ptr<State> s_;
};

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kAltOn = "\x1b[?1049h";
constexpr std::string_view kAltOff = "\x1b[?1049l";
// Cell-motion mouse tracking with SGR encoding, the form the decoder's '<' branch reads.
constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// The mailbox is a shared_ptr so that it outlives the Engine through Poster.
struct Engine::Impl {
  Options opts;
  std::shared_ptr<Mailbox> mb = std::make_shared<Mailbox>();
};

Engine::Engine(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
}
Engine::~Engine() = default;

void Engine::Send(Msg msg) {
  impl_->mb->Post(std::move(msg));
}

// The returned function keeps the mailbox alive and can be called from any thread, even after the
// Engine is destroyed; posts after the loop ends are dropped.
std::function<void(Msg)> Engine::Poster() const {
  return [mb = impl_->mb](Msg m) { mb->Post(std::move(m)); };
}

namespace {

// One run of the loop; owns everything that must be undone at the end.
class Loop {
 public:
  // Members are built in declaration order, so width_fn_ exists before renderer_, which uses it.
  // The renderer writes into out_, and Flush sends that to the terminal.
  Loop(const Options& o, std::shared_ptr<Mailbox> mb, std::shared_ptr<Terminal> term)
      : o_(o),
        mb_(std::move(mb)),
        term_(std::move(term)),
        runner_(mb_),
        width_fn_(o.runeWidth ? o.runeWidth : RuneWidthFn(DefaultRuneWidth)),
        renderer_([this](std::string_view b) { out_ += b; }, width_fn_) {
    // For example, 60 gives 16666 µs per frame; 0 or a negative value means 60, and anything above
    // 120 is capped at 120.
    int fps = o.fps <= 0 ? 60 : std::min(o.fps, 120);
    frame_ = std::chrono::microseconds(1'000'000 / fps);
  }

  Status Run(const Handlers& h) {
    // Written by the crash handler: everything we might have turned on.
    std::string emergency = std::string(kPasteOff) + std::string(kMouseOff) + std::string(kReset) +
                            std::string(kShowCursor) + std::string(kAltOff);
    Status st = term_->Open(emergency);
    if (!st) return Error::Wrap("cannot set up the terminal", st.error());
    if (const auto colours = term_->ShowsColours(); colours && o_.showsColours)
      o_.showsColours(*colours);
    {
      std::lock_guard lock(mb_->mu);
      // From here on, each post wakes Wait.
      mb_->term = term_.get();
    }
    Status result;
    try {
      result = Body(h);
    } catch (const std::exception& e) {
      result = Error(std::string("program failed: ") + e.what());
    } catch (...) {
      result = Error("program failed: unknown exception");
    }
    // Runs whether Body returned or threw, so the terminal modes are always undone.
    Teardown();
    return result;
  }

 private:
  Status Body(const Handlers& h) {
    if (o_.altScreen) {
      out_ += kAltOn;
      alt_ = true;
    }
    out_ += kHideCursor;
    if (o_.bracketedPaste) out_ += kPasteOn;
    if (o_.mouseCellMotion) out_ += kMouseOn;
    // The initial size is queued before anything init's command adds, so update sees it first.
    if (auto size = term_->Size(); size.ok()) {
      renderer_.Resize(size->width, size->height);
      queue_.push_back(WindowSizeMsg{size->width, size->height});
    } else {
      renderer_.Clear();
    }
    Exec(h.init ? h.init() : nullptr);
    // Messages sent before Run are queued after init's ready message.
    mb_->Drain(queue_);  // what was sent before the loop started

    // Backdated by one frame so the first render is not held back.
    Clock::time_point last_frame = Clock::now() - frame_;
    Clock::time_point last_input = Clock::now();
    bool dirty = true;
    while (true) {
      while (!queue_.empty()) {
        Msg msg = std::move(queue_.front());
        queue_.pop_front();
        // QuitMsg stops at once, so any messages behind it are not handled.
        if (msg.Is<QuitMsg>()) return Finish(h);
        if (auto* failed = msg.As<CmdFailedMsg>()) return Error("command failed: " + failed->what);
        if (Builtin(msg)) {
          dirty = true;
          continue;
        }
        Exec(h.update(msg));
        dirty = true;
      }

      Clock::time_point now = Clock::now();
      // Frames are throttled; dirty stays set, and the next frame time goes into the wait below.
      if (dirty && now - last_frame >= frame_) {
        renderer_.Render(h.view());
        last_frame = now;
        dirty = false;
      }
      if (Status st = Flush(); !st) return st;

      // Sleep until the next thing that can happen by itself.
      std::optional<Clock::time_point> until;
      auto earliest = [&](Clock::time_point t) {
        if (!until || t < *until) until = t;
      };
      if (dirty) earliest(last_frame + frame_);
      if (!timers_.empty()) earliest(timers_.begin()->first);
      // An unfinished sequence such as a lone ESC waits at most escTimeout after the last input.
      if (decoder_.Pending()) earliest(last_input + o_.escTimeout);
      int timeout_ms = -1;
      if (until) {
        // Rounded up so the loop does not wake just before the deadline and spin: 0.4 ms left
        // becomes 1. The timeout stays -1 when nothing is due.
        auto d = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout_ms = static_cast<int>(std::max<long long>(0, d));
      }

      unsigned ev = term_->Wait(timeout_ms);
      now = Clock::now();
      if (ev & kWaitSignal) return Error("terminated by signal", kErrSignal);
      if (ev & kWaitInput) {
        Result<std::string> in = term_->Read();
        if (!in) return in.error();
        if (!in->empty()) {
          std::vector<Msg> msgs;
          decoder_.Feed(*in, msgs);
          for (auto& m : msgs) queue_.push_back(std::move(m));
          // last_input moves only when bytes arrived, so the escape timeout counts from real
          // input.
          last_input = now;
        }
      }
      // A lone ESC with no bytes after it for escTimeout becomes the esc key here.
      if (decoder_.Pending() && now - last_input >= o_.escTimeout) {
        std::vector<Msg> msgs;
        decoder_.Flush(msgs);
        for (auto& m : msgs) queue_.push_back(std::move(m));
      }
      if (ev & kWaitResize) {
        if (auto size = term_->Size(); size.ok()) {
          renderer_.Resize(size->width, size->height);
          queue_.push_back(WindowSizeMsg{size->width, size->height});
        }
      }
      mb_->Drain(queue_);
      // The multimap is ordered by deadline, so every due timer fires here in order. Each is
      // removed before it runs and gets wall-clock time.
      while (!timers_.empty() && timers_.begin()->first <= now) {
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        if (fn) {
          Msg m = fn(std::chrono::system_clock::now());
          if (!m.empty()) queue_.push_back(std::move(m));
        }
      }
    }
  }

  // The framework's own messages; true when handled.
  bool Builtin(const Msg& msg) {
    // A batch runs each of its commands in order.
    if (auto* b = msg.As<BatchMsg>()) {
      for (const Cmd& c : b->cmds) Exec(c);
      return true;
    }
    if (auto* t = msg.As<TickRequestMsg>()) {
      // A multimap keeps several timers that share a deadline.
      timers_.emplace(t->deadline, t->fn);
      return true;
    }
    if (auto* w = msg.As<RawWriteMsg>()) {
      out_ += w->bytes;
      return true;
    }
    if (msg.Is<EnterAltScreenMsg>()) {
      // The alt screen is entered only once, and the renderer is cleared because the new screen
      // starts blank.
      if (!alt_) {
        out_ += kAltOn;
        alt_ = true;
        renderer_.Clear();
      }
      return true;
    }
    return false;
  }

  // A null command is ignored. A ConstCmd's message is queued directly without a thread; any other
  // command goes to the runner.
  void Exec(const Cmd& cmd) {
    if (!cmd) return;
    if (auto* c = cmd.target<ConstCmd>()) {
      queue_.push_back(c->msg);
      return;
    }
    runner_.Submit(cmd);
  }

  // Draws regardless of dirty or the frame limit.
  Status Finish(const Handlers& h) {
    // The last state stays visible when drawing on the main screen.
    renderer_.Render(h.view());
    return Flush();
  }

  // out_ is cleared even when the write fails.
  Status Flush() {
    if (out_.empty()) return {};
    Status st = term_->Write(out_);
    out_.clear();
    return st;
  }

  void Teardown() {
    // The runner is closed first so no more jobs start. The mailbox is then detached so no post
    // wakes a terminal that is being closed.
    runner_.Close();
    {
      std::lock_guard lock(mb_->mu);
      mb_->term = nullptr;
      mb_->finished = true;
    }
    out_.clear();
    // Paste off is always written; mouse off is written only when mouse tracking was turned on.
    out_ += kPasteOff;
    if (o_.mouseCellMotion) out_ += kMouseOff;
    out_ += kReset;
    if (alt_) {
      out_ += kAltOff;
    } else if (renderer_.RowsUsed() > 0) {
      // Leave the cursor below what was drawn.
      out_ += "\x1b[" + std::to_string(renderer_.RowsUsed()) + ";1H\r\n";
    }
    out_ += kShowCursor;
    (void)Flush();
    term_->Close();
  }

  // Refers to the Options in Engine::Impl, which outlive the Loop because it lives only inside
  // Engine::Run.
  const Options& o_;
  std::shared_ptr<Mailbox> mb_;
  std::shared_ptr<Terminal> term_;
  Runner runner_;
  RuneWidthFn width_fn_;
  std::string out_;
  Renderer renderer_;
  KeyDecoder decoder_;
  std::deque<Msg> queue_;
  // Pending ticks keyed by deadline; each function makes the message for its tick.
  std::multimap<Clock::time_point, std::function<Msg(std::chrono::system_clock::time_point)>>
      timers_;
  Clock::duration frame_;
  bool alt_ = false;
};

}  // namespace

// Uses the terminal from the options if one was given, otherwise the system terminal.
Status Engine::Run(const Handlers& h) {
  std::shared_ptr<Terminal> term = impl_->opts.terminal;
  if (!term) term = NewSystemTerminal();
  Loop loop(impl_->opts, impl_->mb, std::move(term));
  return loop.Run(h);
}

}  // namespace corvale::tui::detail
