// Internal: what a stranger may cost the relay before it has proved it knows
// the secret. Every connection that has not yet authenticated holds a place,
// capped in total and per source; failed attempts from a source are answered
// ever later. One object for every way in (plaintext Hello or encrypted
// handshake), shared by the relay's threads: every call takes its lock briefly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvale::relay {

struct AdmissionLimits {
  std::size_t total = 1024;                   // unauthenticated connections, relay-wide
  std::size_t perSource = 32;                 // ... from one source
  std::size_t freeFailures = 3;               // failures of a source answered at once
  std::chrono::milliseconds firstDelay{250};  // doubles with each further failure
  std::chrono::milliseconds maxDelay{4000};
  std::chrono::milliseconds memory{60000};  // a source quiet this long starts afresh
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // onQuiet runs when the last unauthenticated connection of a wave of at
  // least `wave` is gone (the relay gives memory back to the system there).
  explicit Admission(AdmissionLimits limits = {}, std::function<void()> onQuiet = {},
                     std::size_t wave = 64)
      : limits_(limits), onQuiet_(std::move(onQuiet)), wave_(wave) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // One connection's place; given back by Release or the destructor.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : a_(o.a_), source_(std::move(o.source_)) { o.a_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        Release();
        a_ = o.a_;
        source_ = std::move(o.source_);
        o.a_ = nullptr;
      }
      return *this;
    }
    ~Ticket() { Release(); }
    bool Held() const { return a_ != nullptr; }
    void Release();

   private:
    friend class Admission;
    Ticket(Admission* a, std::string source) : a_(a), source_(std::move(source)) {}
    Admission* a_ = nullptr;
    std::string source_;
  };

  enum class Refusal { None, Total, PerSource };
  // A place for a new connection from source, or an empty ticket and why not.
  Ticket Admit(const std::string& source, Refusal* why = nullptr);

  // Counts a failed attempt from source; how long to wait before answering
  // it. Answers to one source are spaced out, so parallel attempts gain nothing.
  std::chrono::milliseconds Failed(const std::string& source, Clock::time_point now = Clock::now());
  // A source that proved it knows the secret is no longer slowed.
  void Succeeded(const std::string& source) {
    std::lock_guard lk(mu_);
    failures_.erase(source);
  }

  std::size_t Unauthenticated() const {
    std::lock_guard lk(mu_);
    return total_;
  }

 private:
  struct Failures {
    std::size_t count = 0;
    Clock::time_point last;
    Clock::time_point nextAnswer;  // answers to this source are not sent before
  };
  void release(const std::string& source);
  void forgetQuiet(Clock::time_point now);

  AdmissionLimits limits_;
  std::function<void()> onQuiet_;
  std::size_t wave_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::size_t peak_ = 0;  // since the relay was last quiet
  std::unordered_map<std::string, std::size_t> perSource_;
  std::unordered_map<std::string, Failures> failures_;
};

}  // namespace corvale::relay
