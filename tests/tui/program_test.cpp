/*
 * Tests Program<Recorder> end to end against a FakeTerminal, and the Tick and Batch command
 * helpers on their own. Harness owns the fake terminal and the program, runs Run on an async
 * thread and collects the Result. Tests type bytes into the fake, wait for text in the rendered
 * frame, then inspect the recorder's log and the escape sequences written. Recorder logs each
 * message it recognises and maps some keys to commands: quit, throwing, a batch of two, and one
 * returning an empty message. Gate ties the two batched commands together so that custom:1 is
 * logged only if both ran at the same time.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_terminal.h"
#include "tui/program.h"
#include "tui/terminal.h"

namespace corvale::tui {
namespace {

using namespace std::chrono_literals;
using testing::FakeTerminal;

struct Custom {
  int v;
};
struct TickFired {};

// A gate one command waits on and an Update opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Gives up after five seconds and returns false, so a command that is never released still ends
  // instead of hanging the run.
  bool WaitOpen() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    // open is set under the lock before notifying, so a waiter that has just checked the predicate
    // cannot miss the wake-up.
    open = true;
    cv.notify_all();
  }
};

// Records every message it sees; a few keys trigger commands.
struct Recorder {
  std::vector<std::string> log;
  int ticks = 0;
  int maxTicks = 0;
  Cmd initCmd;
  // A shared_ptr, so every copy Update makes of the model, and the command lambda, refer to one
  // Gate.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  Cmd Init() const {
    // With maxTicks set, Init starts the tick chain and initCmd is ignored.
    if (maxTicks > 0) return Tick(1ms, [](auto) { return Msg(TickFired{}); });
    return initCmd;
  }

  std::pair<Recorder, Cmd> Update(const Msg& msg) const {
    // Update works on a copy and returns it, leaving the current model unchanged.
    Recorder m = *this;
    if (auto* k = msg.As<KeyMsg>()) {
      m.log.push_back("key:" + k->name());
      if (k->type == KeyType::CtrlC || k->name() == "q") return {m, Quit()};
      // The exception leaves Update; RestoresTerminalOnEveryExit expects the run to end with
      // "program failed: boom".
      if (k->name() == "x") throw std::runtime_error("boom");
      if (k->name() == "b") {
        // The first command blocks until the second one's message arrived:
        // both must run at once.
        auto g = gate;
        Cmd waits = [g] { return Msg(Custom{g->WaitOpen() ? 1 : -1}); };
        // quick's Custom{2} reaches Update, which opens the gate on which waits is blocked.
        Cmd quick = [] { return Msg(Custom{2}); };
        return {m, Batch(waits, quick)};
      }
      // The throw happens when the command is run, not inside Update; the run is expected to end
      // with "command failed: cmd broke".
      if (k->name() == "e") return {m, []() -> Msg { throw std::runtime_error("cmd broke"); }};
      // Returns an empty Msg, for which CommandReturningNothingDeliversNothing expects no log
      // entry.
      if (k->name() == "n") return {m, [] { return Msg(); }};
    } else if (auto* s = msg.As<WindowSizeMsg>()) {
      m.log.push_back("size:" + std::to_string(s->width) + "x" + std::to_string(s->height));
    } else if (auto* c = msg.As<Custom>()) {
      m.log.push_back("custom:" + std::to_string(c->v));
      if (c->v == 2) gate->Open();
    } else if (msg.Is<TickFired>()) {
      m.ticks++;
      // Each TickFired counts once. With maxTicks 3 the third one quits; until then a new Tick
      // schedules the next.
      if (m.ticks >= m.maxTicks) return {m, Quit()};
      return {m, Tick(1ms, [](auto) { return Msg(TickFired{}); })};
    } else if (msg.Is<MouseMsg>()) {
      m.log.push_back("mouse");
    }
    return {m, nullptr};
  }

  std::string View() const {
    std::string v = "seen " + std::to_string(log.size());
    // The frame WaitFor matches: after typing "a" it reads "seen 2\nlast key:a", the size being
    // logged first.
    if (!log.empty()) v += "\nlast " + log.back();
    return v;
  }
};

// Runs a program on a fake terminal in the background; quits it if the test
// ends early so no thread is left behind.
class Harness {
 public:
  explicit Harness(Recorder model = {}, Options o = {})
      : term(std::make_shared<FakeTerminal>(TermSize{40, 10})) {
    o.terminal = term;
    program = std::make_unique<Program<Recorder>>(std::move(model), std::move(o));
  }
  ~Harness() {
    // Still valid only if Finish was not called, e.g. after a failed ASSERT; quitting and waiting
    // keeps the async thread from outliving the program.
    if (result.valid()) {
      program->Quit();
      result.wait();
    }
  }
  void Start() {
    result = std::async(std::launch::async, [this] { return program->Run(); });
  }
  // Starts the run; true once the frame shows the window size.
  bool Started(std::string_view frame = "last size") {
    Start();
    // The default "last size" text appears in the first frame after the initial size message, so a
    // true result means the loop is running.
    return term->WaitFor(frame);
  }
  // The run's outcome; fails the test if it does not end in time.
  Result<Recorder> Finish() {
    if (result.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "program did not end; output so far: " << term->output();
      program->Quit();
    }
    // get() invalidates the future, so the destructor no longer quits or waits.
    return result.get();
  }

  std::shared_ptr<FakeTerminal> term;
  std::unique_ptr<Program<Recorder>> program;
  std::future<Result<Recorder>> result;
};

bool EndsWithRestore(const std::string& out) {
  // Bracketed paste off, styles reset and cursor shown, after the last frame.
  size_t paste_off = out.rfind("\x1b[?2004l");
  // rfind takes the last occurrences, so restore sequences written earlier do not count.
  // "\x1b[?2004l\x1b[0m\x1b[?25h" passes; cursor-show before paste-off fails.
  size_t shown = out.rfind("\x1b[?25h");
  return paste_off != std::string::npos && shown != std::string::npos && shown > paste_off &&
         out.find("\x1b[0m", paste_off) != std::string::npos;
}

TEST(Program, DeliversSizeKeysAndQuits) {
  Harness h;
  ASSERT_TRUE(h.Started("last size:40x10"));
  h.term->Type("a");
  ASSERT_TRUE(h.term->WaitFor("last key:a"));
  // One write holding an up-arrow sequence and a bracketed paste; they must come out as two keys,
  // "key:up" then "key:[pasted]".
  h.term->Type("\x1b[A\x1b[200~pasted\x1b[201~");
  ASSERT_TRUE(h.term->WaitFor("last key:[pasted]"));
  h.term->Type("q");
  Result<Recorder> r = h.Finish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->log,
            (std::vector<std::string>{"size:40x10", "key:a", "key:up", "key:[pasted]", "key:q"}));
  std::string out = h.term->output();
  // rfind from position 0 can only match at the start, so this checks the output begins with
  // hide-cursor and paste-on.
  EXPECT_EQ(out.rfind("\x1b[?25l\x1b[?2004h", 0), 0u) << "cursor hidden and paste on first";
  EXPECT_TRUE(EndsWithRestore(out));
  // The fake terminal must be opened and closed once each per run.
  EXPECT_EQ(h.term->opens(), 1);
  EXPECT_EQ(h.term->closes(), 1);
}

TEST(Program, CtrlCArrivesAsItsOwnType) {
  Harness h;
  ASSERT_TRUE(h.Started());
  h.term->Type("\x03");
  Result<Recorder> r = h.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->log.back(), "key:ctrl+c");
}

TEST(Program, TickChainsUntilQuit) {
  Recorder m;
  m.maxTicks = 3;
  Harness h(m);
  h.Start();
  Result<Recorder> r = h.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ticks, 3);
}

TEST(Program, TickDeadlineIsFixedWhenAsked) {
  auto before = std::chrono::steady_clock::now();
  Cmd c = Tick(1h, [](auto) { return Msg(TickFired{}); });
  // Calling the command does not wait an hour: it returns a TickRequestMsg whose deadline is fixed
  // when the command runs, so it lies between before+1h and now+1h.
  Msg m = c();
  const TickRequestMsg* req = m.As<TickRequestMsg>();
  ASSERT_NE(req, nullptr);
  EXPECT_GE(req->deadline, before + 1h);
  EXPECT_LE(req->deadline, std::chrono::steady_clock::now() + 1h);
}

TEST(Program, MessagesPostedFromOtherThreads) {
  Harness h;
  h.program->Send(Custom{7});  // before Run: kept until the loop starts
  // The poster is taken before Run and used again at the end, after the program is destroyed.
  auto post = h.program->Poster();
  h.Start();
  ASSERT_TRUE(h.term->WaitFor("custom:7"));
  std::thread([&] { h.program->Send(Custom{8}); }).join();
  ASSERT_TRUE(h.term->WaitFor("last custom:8"));
  std::thread([post] { post(Custom{9}); }).join();
  ASSERT_TRUE(h.term->WaitFor("last custom:9"));
  h.program->Quit();
  Result<Recorder> r = h.Finish();
  ASSERT_TRUE(r.ok());
  // Messages from Send before Run, from another thread and from the poster arrive in posting order
  // after the size.
  EXPECT_EQ(r->log, (std::vector<std::string>{"size:40x10", "custom:7", "custom:8", "custom:9"}));
  h.program.reset();
  post(Custom{10});  // the program is gone: dropped, no harm
}

TEST(Program, BatchedCommandsRunConcurrently) {
  Harness h;
  ASSERT_TRUE(h.Started());
  h.term->Type("b");
  ASSERT_TRUE(h.term->WaitFor("last custom:1"));
  h.term->Type("q");
  Result<Recorder> r = h.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->log,
            (std::vector<std::string>{"size:40x10", "key:b", "custom:2", "custom:1", "key:q"}));
}

TEST(Program, CommandReturningNothingDeliversNothing) {
  Harness h;
  ASSERT_TRUE(h.Started());
  h.term->Type("n");
  ASSERT_TRUE(h.term->WaitFor("last key:n"));
  h.term->Type("q");
  Result<Recorder> r = h.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->log, (std::vector<std::string>{"size:40x10", "key:n", "key:q"}));
}

TEST(Program, LoneEscArrivesAfterTheWait) {
  Harness h;
  ASSERT_TRUE(h.Started());
  // A lone ESC must come out as "esc" on its own, while ESC followed by "a" in one write must come
  // out as alt+a.
  h.term->Type("\x1b");
  ASSERT_TRUE(h.term->WaitFor("last key:esc"));
  h.term->Type(
      "\x1b"
      "a");
  ASSERT_TRUE(h.term->WaitFor("last key:alt+a"));
  h.term->Type("q");
  ASSERT_TRUE(h.Finish().ok());
}

TEST(Program, ResizeDeliversSizeAndRepaints) {
  Harness h;
  ASSERT_TRUE(h.Started("last size:40x10"));
  size_t mark = h.term->output().size();
  h.term->Resize(60, 20);
  ASSERT_TRUE(h.term->WaitFor("last size:60x20"));
  std::string after = h.term->output().substr(mark);
  // After a resize the screen is cleared and the whole frame redrawn, not only the changed lines.
  EXPECT_NE(after.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(after.find("seen"), std::string::npos) << "unchanged first line is drawn again";
  h.term->Type("q");
  ASSERT_TRUE(h.Finish().ok());
}

// Every way out leaves the terminal as it was.
TEST(Program, RestoresTerminalOnEveryExit) {
  struct Way {
    const char* what;
    std::function<void(FakeTerminal&)> end;
    std::string_view errorKind;
    std::string errorText;
  };
  // An empty errorText means success is expected; an empty errorKind skips the kind check.
  const Way ways[] = {
      {"quit", [](FakeTerminal& t) { t.Type("q"); }, "", ""},
      {"signal", [](FakeTerminal& t) { t.Signal(); }, kErrSignal, "terminated by signal"},
      {"exception in update", [](FakeTerminal& t) { t.Type("x"); }, "", "program failed: boom"},
      {"exception in command", [](FakeTerminal& t) { t.Type("e"); }, "",
       "command failed: cmd broke"},
  };
  for (const auto& w : ways) {
    Options o;
    o.altScreen = true;
    o.mouseCellMotion = true;
    Harness h({}, o);
    ASSERT_TRUE(h.Started()) << w.what;
    w.end(*h.term);
    Result<Recorder> r = h.Finish();
    if (w.errorText.empty()) {
      EXPECT_TRUE(r.ok()) << w.what;
    } else {
      ASSERT_FALSE(r.ok()) << w.what;
      EXPECT_EQ(r.error().text(), w.errorText);
      if (!w.errorKind.empty()) {
        EXPECT_TRUE(r.error().Is(w.errorKind)) << w.what;
      }
    }
    std::string out = h.term->output();
    // With altScreen set, entering the alternate screen must be the very first output.
    EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u) << w.what;
    EXPECT_NE(out.find("\x1b[?1002h\x1b[?1006h"), std::string::npos) << w.what;
    // Teardown sequences must appear after the last frame drawn, found by its "seen" text.
    size_t last_frame = out.rfind("seen");
    EXPECT_NE(out.find("\x1b[?1002l\x1b[?1006l", last_frame), std::string::npos) << w.what;
    EXPECT_NE(out.find("\x1b[?1049l", last_frame), std::string::npos) << w.what;
    EXPECT_TRUE(EndsWithRestore(out)) << w.what;
    EXPECT_EQ(h.term->closes(), 1) << w.what;
  }
}

TEST(Program, EnterAltScreenCommand) {
  Recorder m;
  // Batch with a null collapses to EnterAltScreen alone; the output must enter the alternate
  // screen once and leave it at the end.
  m.initCmd = Batch(EnterAltScreen(), nullptr);
  Harness h(m);
  ASSERT_TRUE(h.Started());
  h.term->Type("q");
  ASSERT_TRUE(h.Finish().ok());
  std::string out = h.term->output();
  size_t on = out.find("\x1b[?1049h");
  ASSERT_NE(on, std::string::npos);
  EXPECT_EQ(out.find("\x1b[?1049h", on + 1), std::string::npos) << "entered once";
  EXPECT_NE(out.find("\x1b[?1049l", on), std::string::npos) << "left at the end";
}

TEST(Program, MouseEventsReachUpdate) {
  Options o;
  o.mouseCellMotion = true;
  Harness h({}, o);
  ASSERT_TRUE(h.Started());
  // An SGR mouse report, which reaches Update because mouseCellMotion enabled mouse input.
  h.term->Type("\x1b[<0;5;5M");
  ASSERT_TRUE(h.term->WaitFor("last mouse"));
  h.term->Type("q");
  ASSERT_TRUE(h.Finish().ok());
}

TEST(Commands, BatchSkipsEmptyAndCollapses) {
  // Two null commands give an empty Cmd; one non-null collapses to itself; two yield a BatchMsg
  // keeping their order.
  EXPECT_FALSE(Batch(nullptr, nullptr));
  Cmd one = Batch(nullptr, Quit());
  ASSERT_TRUE(one);
  EXPECT_TRUE(one().Is<QuitMsg>());
  Msg both = Batch(Quit(), EnterAltScreen())();
  const BatchMsg* b = both.As<BatchMsg>();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->cmds.size(), 2u);
  EXPECT_TRUE(b->cmds[0]().Is<QuitMsg>());
  EXPECT_TRUE(b->cmds[1]().Is<EnterAltScreenMsg>());
}

}  // namespace
}  // namespace corvale::tui
