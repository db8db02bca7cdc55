/*
 * Keeps counts of unauthenticated connections, per source and in total, behind one mutex, and
 * gives each admitted one a Ticket that returns its place once. When the count drains to zero
 * after a large enough wave, onQuiet runs outside the lock. Failed spaces out answers to sources
 * that keep failing.
 */
#include "relay/admission.h"

#include <algorithm>

namespace corvale::relay {
namespace {

// Failure records kept before quiet ones are swept out, and the most kept at
// all: past it a new source is not slowed (it is still capped in connections).
constexpr std::size_t kSweepAt = 4096;
constexpr std::size_t kMaxSources = 65536;

}  // namespace

void Admission::Ticket::Release() {
  // a_ is cleared before the call, so a second Release, or the destructor after one, never gives
  // the place back twice.
  if (a_ == nullptr) return;
  Admission* a = a_;
  a_ = nullptr;
  a->release(source_);
}

Admission::Ticket Admission::Admit(const std::string& source, Refusal* why) {
  std::lock_guard lk(mu_);
  Refusal r = Refusal::None;
  auto it = perSource_.find(source);
  // The total cap is checked first, so when both caps are reached the refusal reads Total; a
  // refused source gets no map entry.
  if (total_ >= limits_.total) {
    r = Refusal::Total;
  } else if (it != perSource_.end() && it->second >= limits_.perSource) {
    r = Refusal::PerSource;
  }
  if (why != nullptr) *why = r;
  if (r != Refusal::None) return {};
  if (it == perSource_.end()) it = perSource_.emplace(source, 0).first;
  ++it->second;
  ++total_;
  peak_ = std::max(peak_, total_);
  return Ticket(this, source);
}

void Admission::release(const std::string& source) {
  std::unique_lock lk(mu_);
  if (auto it = perSource_.find(source); it != perSource_.end() && --it->second == 0) {
    perSource_.erase(it);
  }
  if (--total_ > 0) return;
  const bool wave = peak_ >= wave_;
  peak_ = 0;
  lk.unlock();  // onQuiet may come back here
  if (wave && onQuiet_) onQuiet_();
}

std::chrono::milliseconds Admission::Failed(const std::string& source, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (failures_.size() >= kSweepAt) forgetQuiet(now);
  if (failures_.size() >= kMaxSources && !failures_.count(source)) {
    return std::chrono::milliseconds(0);
  }
  Failures& f = failures_[source];
  if (f.count > 0 && now - f.last >= limits_.memory) f = Failures{};
  f.last = now;
  if (++f.count <= limits_.freeFailures) return std::chrono::milliseconds(0);
  // With the defaults, failures 4 to 8 wait 250, 500, 1000, 2000 and 4000 ms; the cap of 20 keeps
  // the shift from overflowing.
  const std::size_t doublings = std::min<std::size_t>(f.count - limits_.freeFailures - 1, 20);
  auto delay = std::min(limits_.maxDelay, limits_.firstDelay * (1 << doublings));
  // Delays stack from the later of now and the last scheduled answer: two failures at one instant
  // past the free ones return 250, then 750 ms.
  const auto at = std::max(now, f.nextAnswer) + delay;
  f.nextAnswer = at;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
}

void Admission::forgetQuiet(Clock::time_point now) {
  std::erase_if(failures_, [&](const auto& kv) {
    return now - kv.second.last >= limits_.memory && kv.second.nextAnswer <= now;
  });
}

}  // namespace corvale::relay
