// Encoding and decoding TcpData frames against a memcpy of the same bytes,
// measured in the same run. Sizes are the data carried; the largest is the
// biggest that fits in one frame (a body of exactly MaxFrame bytes).
#include <benchmark/benchmark.h>

#include <cstring>

#include "proto/proto.h"

namespace {

using namespace corvale::proto;

constexpr std::size_t kLargest = MaxFrame - 38;  // 38 bytes of envelope at bin 32 sizes

Bytes Payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes src = Payload(n);
  Bytes dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The writer's path: one frame appended to a reused buffer.
void Encode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ClientMsg m;
  m.TcpData = TcpData{7, Payload(n)};
  Bytes out;
  for (auto _ : state) {
    out.clear();
    if (!AppendFrame(out, m).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The reader's path: find the frame in a read-ahead buffer and decode it into
// a fresh message that owns its data.
void Decode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ServerMsg m;
  m.TcpData = TcpData{7, Payload(n)};
  Bytes frame;
  if (!AppendFrame(frame, m).ok()) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    auto scan = ScanFrame(frame);
    ServerMsg got;
    if (!scan.ok() || !unmarshal(scan->body, got).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got.TcpData->Data->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// An outbound queue nobody drains: 100,000 small frames appended to one
// buffer. Amortised constant per append; an exact reserve per append made
// this quadratic (seconds per run instead of milliseconds).
void AppendBacklog(benchmark::State& state) {
  const auto frames = state.range(0);
  ServerMsg m;
  m.TcpData = TcpData{7, Payload(64)};
  for (auto _ : state) {
    Bytes out;
    for (std::int64_t i = 0; i < frames; ++i)
      if (!AppendFrame(out, m).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n :
       {std::int64_t{64}, std::int64_t{1024}, std::int64_t{16384}, std::int64_t{kLargest}})
    b->Arg(n);
}

BENCHMARK(Memcpy)->Apply(Sizes);
BENCHMARK(Encode)->Apply(Sizes);
BENCHMARK(Decode)->Apply(Sizes);
BENCHMARK(AppendBacklog)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
