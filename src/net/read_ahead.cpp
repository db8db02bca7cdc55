/*
 * Keeps unread bytes as the range begin_..end_ of one vector. Consume moves begin_ forward. Room
 * and Fill first slide that range to the front of the vector, and grow it only if the space asked
 * for still does not fit.
 */
#include "net/read_ahead.h"

#include <algorithm>

namespace corvale::net {

void ReadAhead::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  // Give back the room a rare huge frame took.
  if (buf_.size() > size_) {
    buf_.resize(size_);
    buf_.shrink_to_fit();
  }
}

std::span<std::uint8_t> ReadAhead::Room(std::size_t n) {
  if (end_ + n > buf_.size()) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    end_ -= begin_;
    begin_ = 0;
    // Doubling avoids a resize on every call: with size 4096 and 100 bytes kept, n = 5000 grows
    // the vector to 8192, not 5100.
    if (end_ + n > buf_.size()) buf_.resize(std::max(end_ + n, 2 * buf_.size()));
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

asio::awaitable<asio::error_code> ReadAhead::Fill(TcpSocket& sock, std::size_t need) {
  if (begin_ + need > buf_.size() || end_ == buf_.size()) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    end_ -= begin_;
    begin_ = 0;
    if (need > buf_.size()) buf_.resize(need);
  }
  auto [ec, n] =
      co_await sock.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
  end_ += n;
  if (n > 0) co_return asio::error_code();
  co_return ec;
}

}  // namespace corvale::net
