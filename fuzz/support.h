// What the fuzz targets share: an assertion that aborts (the fuzzer reports
// the input that broke it), and a blocking reader that hands the input out in
// pieces of a size the input picks, as a socket would.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "proto/proto.h"

namespace corvale::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

class ChunkReader : public proto::ByteReader {
 public:
  ChunkReader(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace corvale::fuzz
