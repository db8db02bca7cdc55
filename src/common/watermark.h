// A byte count held against three levels, for flow control: the owner adds
// what it takes in and drains what it hands on, and hears once per crossing
// instead of comparing sizes itself. Above high it should stop taking more;
// back at or below low it may take more again (a low under high keeps a count
// that hovers at one level from flapping); above overflow the other side is
// not keeping to the bounds at all, which is reported once for good.
// Everything runs on the owner's thread: there is no lock.
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <utility>

namespace corvale {

class Watermark {
 public:
  struct Levels {
    std::size_t high = 0;      // 0: never above
    std::size_t low = 0;       // at most high
    std::size_t overflow = 0;  // 0: no overflow level
  };
  // Each may be empty. A callback may add or drain: the state it sees is
  // already the one it was called for.
  struct Callbacks {
    std::function<void()> aboveHigh = {};
    std::function<void()> belowLow = {};
    std::function<void()> overflow = {};
  };

  Watermark(Levels levels, Callbacks cb) : levels_(levels), cb_(std::move(cb)) {
    assert(levels.low <= levels.high);
  }
  // The callbacks usually point back at the owner.
  Watermark(const Watermark&) = delete;
  Watermark& operator=(const Watermark&) = delete;

  void Add(std::size_t n) {
    size_ += n;
    checkHigh();
  }
  void Drain(std::size_t n) {
    assert(n <= size_);
    size_ -= n;
    checkLow();
  }
  // New levels apply at once: a crossing they cause is reported now.
  void SetLevels(Levels levels) {
    assert(levels.low <= levels.high);
    levels_ = levels;
    checkHigh();
    checkLow();
  }

  std::size_t Size() const { return size_; }
  // Between an above-high and the next below-low.
  bool AboveHigh() const { return above_; }
  bool Overflowed() const { return overflowed_; }

 private:
  void checkHigh() {
    if (!above_ && levels_.high != 0 && size_ > levels_.high) {
      above_ = true;
      if (cb_.aboveHigh) cb_.aboveHigh();
    }
    if (!overflowed_ && levels_.overflow != 0 && size_ > levels_.overflow) {
      overflowed_ = true;
      if (cb_.overflow) cb_.overflow();
    }
  }
  void checkLow() {
    if (above_ && (levels_.high == 0 || size_ <= levels_.low)) {
      above_ = false;
      if (cb_.belowLow) cb_.belowLow();
    }
  }

  Levels levels_;
  Callbacks cb_;
  std::size_t size_ = 0;
  bool above_ = false;
  bool overflowed_ = false;
};

}  // namespace corvale
