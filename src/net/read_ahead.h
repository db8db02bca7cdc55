// Bytes read from a stream ahead of their use, so that one read from the
// socket can bring several frames. The owner decodes from Data, gives back
// what it used with Consume, and calls Fill when it needs more. Framing is
// the owner's: this buffer knows only bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/token.h"

namespace corvale::net {

class ReadAhead {
 public:
  explicit ReadAhead(std::size_t size) : size_(size), buf_(size) {}

  std::span<const std::uint8_t> Data() const { return {buf_.data() + begin_, end_ - begin_}; }

  // Drops the first n bytes of Data.
  void Consume(std::size_t n);

  // Reads more, first making room for need bytes counted from the start of
  // Data. The read's error only when it brought nothing.
  asio::awaitable<asio::error_code> Fill(TcpSocket& sock, std::size_t need);

  // The free space after Data, at least n bytes, for a caller that produces
  // bytes in place (decrypting into it saves a copy); Commit(k) then adds the
  // first k of them to Data.
  std::span<std::uint8_t> Room(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }

 private:
  std::size_t size_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace corvale::net
