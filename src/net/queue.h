// A bounded FIFO queue that can be closed, for coroutines that all run on one
// executor (one thread): no locks inside. A put waits while the queue is
// full; a take waits while it is empty. After Close, takes still deliver what
// was queued, then report the end; puts are discarded, and puts or takes that
// were waiting wake up.
//
// Doorbell lets one consumer wait on several queues without taking from any
// of them: each queue rings it when an item or the close arrives, and the
// consumer then tries each queue without waiting. Nothing is ever taken and
// thrown away.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/doorbell.h"

namespace corvale::net {

template <class T>
class Queue {
 public:
  enum class PutResult { Ok, Full, Closed };

  Queue(const asio::any_io_executor& ex, std::size_t capacity)
      : cap_(capacity), notEmpty_(ex), notFull_(ex) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds v without waiting. On Full or Closed v is left as it was.
  PutResult TryPut(T& v) {
    if (closed_) return PutResult::Closed;
    if (items_.size() >= cap_) return PutResult::Full;
    push(std::move(v));
    return PutResult::Ok;
  }
  PutResult TryPut(T&& v) { return TryPut(v); }

  // Adds v, waiting while the queue is full. False when the queue is (or
  // becomes) closed: v is then discarded.
  asio::awaitable<bool> Put(T v) {
    while (!closed_ && items_.size() >= cap_) co_await notFull_.Wait();
    if (closed_) co_return false;
    push(std::move(v));
    co_return true;
  }

  // The oldest item, or nothing when the queue is empty.
  std::optional<T> TryTake() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    notFull_.Ring();
    return v;
  }

  // The oldest item, waiting while the queue is empty and open. Nothing once
  // the queue is closed and empty.
  asio::awaitable<std::optional<T>> Take() {
    while (items_.empty() && !closed_) co_await notEmpty_.Wait();
    co_return TryTake();
  }

  // Idempotent.
  void Close() {
    if (closed_) return;
    closed_ = true;
    notEmpty_.Ring();
    notFull_.Ring();
    if (bell_ != nullptr) bell_->Ring();
  }

  bool closed() const { return closed_; }
  bool drained() const { return closed_ && items_.empty(); }
  std::size_t size() const { return items_.size(); }

  // Also rung on every put and on the close; nullptr to stop.
  void SetBell(Doorbell* bell) { bell_ = bell; }

 private:
  void push(T&& v) {
    items_.push_back(std::move(v));
    notEmpty_.Ring();
    if (bell_ != nullptr) bell_->Ring();
  }

  std::size_t cap_;
  bool closed_ = false;
  std::deque<T> items_;
  Doorbell notEmpty_;
  Doorbell notFull_;
  Doorbell* bell_ = nullptr;
};

}  // namespace corvale::net
