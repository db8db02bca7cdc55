// Any bytes, read as a frame body (both ends) and as a stream of frames, must
// give a message or an error. A decoded message must survive a round trip:
// its encoding decodes to the same message and encodes to the same bytes.
#include <algorithm>
#include <cstdint>
#include <span>

#include "proto/proto.h"
#include "support.h"

namespace {

using namespace corvale;
using namespace corvale::proto;

using corvale::fuzz::Check;
using corvale::fuzz::ChunkReader;

template <class Msg>
void RoundTrip(std::span<const std::uint8_t> body) {
  Msg m;
  if (!unmarshal(body, m).ok()) {
    Check(m == Msg{});
    return;
  }
  Result<Bytes> once = marshal(m);
  Check(once.ok());
  Msg again;
  Check(unmarshal(*once, again).ok());
  Check(again == m);
  Result<Bytes> twice = marshal(again);
  Check(twice.ok() && *twice == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  RoundTrip<ServerMsg>(in);
  RoundTrip<ClientMsg>(in);

  // As a stream: ReadMsg and ScanFrame over the same bytes must agree frame
  // by frame.
  const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
  ChunkReader r(in, chunk);
  std::span<const std::uint8_t> rest = in;
  for (;;) {
    Result<ServerMsg> m = ReadMsg(r);
    Result<FrameScan> scan = ScanFrame(rest);
    if (!scan.ok()) {
      Check(!m.ok() && m.error().text() == scan.error().text());
      break;
    }
    if (scan->kind == FrameScan::NeedMore) {
      Check(!m.ok() && (m.error().Is(kEOF) || m.error().Is(kUnexpectedEOF)));
      break;
    }
    ServerMsg fromScan;
    const bool scanOk = unmarshal(scan->body, fromScan).ok();
    Check(scanOk == m.ok());
    if (!m.ok()) break;
    Check(*m == fromScan);
    rest = rest.subspan(scan->needed);
    Check(r.pos() == size - rest.size());
  }
  return 0;
}
