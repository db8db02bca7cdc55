// The relay's side of the wire: the agent's frames read through a read-ahead
// buffer filled in pieces (as the relay's session reads its socket) must give
// the same messages, in the same order and with the same errors, as the
// blocking reader; every decoded message survives a round trip.
//
// The first input byte picks the piece size; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proto/proto.h"
#include "support.h"

namespace {

using namespace corvale;
using namespace corvale::proto;

using corvale::fuzz::Check;
using corvale::fuzz::ChunkReader;

void RoundTrip(const ClientMsg& m) {
  Result<Bytes> body = marshal(m);
  if (!body.ok()) {
    // Only a message too large to frame may be refused.
    Check(body.error().text().rfind("frame too large", 0) == 0);
    return;
  }
  ClientMsg again;
  Check(unmarshal(*body, again).ok());
  Check(again == m);
  Bytes frame;
  Check(AppendFrame(frame, m).ok());
  Check(frame.size() == 4 + body->size());
}

struct Outcome {
  bool ok;
  ClientMsg msg;
  std::string error;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  // Read-ahead buffer: a small buffer that grows to the frame it waits for
  // and is compacted when its free tail runs short.
  std::vector<Outcome> buffered;
  {
    std::vector<std::uint8_t> buf(64);
    std::size_t start = 0, end = 0, fed = 0;
    bool done = false;
    while (!done) {
      for (;;) {
        auto scan = ScanFrame(std::span<const std::uint8_t>(buf.data() + start, end - start));
        if (!scan.ok()) {
          buffered.push_back({false, {}, scan.error().text()});
          done = true;
          break;
        }
        if (scan->kind == FrameScan::NeedMore) {
          Check(scan->needed > end - start);
          Check(scan->needed <= 4 + std::size_t{MaxFrame});
          if (buf.size() - start < scan->needed) {
            std::memmove(buf.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
            if (buf.size() < scan->needed) buf.resize(scan->needed);
          }
          break;
        }
        ClientMsg m;
        Status st = unmarshal(scan->body, m);
        start += 4 + scan->body.size();
        Check(start <= end);
        if (!st.ok()) {
          Check(m == ClientMsg{});
          buffered.push_back({false, {}, st.error().text()});
          done = true;
          break;
        }
        buffered.push_back({true, std::move(m), {}});
      }
      if (done) break;
      if (fed == stream.size()) {
        buffered.push_back({false, {}, end == start ? "EOF" : "unexpected EOF"});
        break;
      }
      const std::size_t n = std::min({piece, buf.size() - end, stream.size() - fed});
      Check(n > 0);
      std::memcpy(buf.data() + end, stream.data() + fed, n);
      end += n;
      fed += n;
    }
  }

  // The blocking reader over the same bytes.
  ChunkReader r(stream, piece);
  for (std::size_t i = 0;; ++i) {
    Check(i < buffered.size());
    Result<ClientMsg> m = ReadClientMsg(r);
    Check(m.ok() == buffered[i].ok);
    if (!m.ok()) {
      Check(m.error().text() == buffered[i].error);
      Check(i + 1 == buffered.size());
      break;
    }
    Check(*m == buffered[i].msg);
    RoundTrip(*m);
  }
  return 0;
}
