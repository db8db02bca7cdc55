// Cross-check against an independent MessagePack implementation (Python's
// msgpack): it must read what we write, and we must read what it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "proto/proto.h"
#include "python_script.h"
#include "wire_text.h"

namespace corvale::proto {
namespace {

namespace fs = std::filesystem;
using testing::MemReader;

// The fixture runs crosscheck.py in a per-test directory dir_; the second argument names the
// Python package the script needs, and RunScript returns the script's standard output.
class ProtoCrossCheck : public testing::PythonScriptTest<> {
 protected:
  ProtoCrossCheck() : PythonScriptTest("crosscheck.py", "python3-msgpack") {}

  // Reads the whole file in binary mode so no byte is translated.
  static Bytes ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(ProtoCrossCheck, TheyReadWhatWeWrite) {
  Bytes stream;
  // Each message is appended as one length-prefixed frame to a single stream, in the same order
  // the expected text lists them.
  const auto add = [&](const auto& m) { ASSERT_TRUE(AppendFrame(stream, m).ok()); };
  ClientMsg c;
  c.Hello = Hello{1, std::nullopt, "pc"};
  add(c);
  // Resetting clears the previous variant, so only the next one is set.
  c = {};
  c.Hello = Hello{1,
                  "s\xc3\xa9"
                  "cret",
                  std::string(40, 'n')};
  add(c);
  c = {};
  c.OpenTunnel = OpenTunnel{1, "Tcp", 25565};
  add(c);
  c = {};
  c.TcpData = TcpData{7, Bytes{'h', 'i'}};
  add(c);
  c = {};
  c.TcpData = TcpData{0, std::nullopt};
  add(c);
  c = {};
  // Edge sizes: the largest 32-bit tunnel id, plus a 300-byte string and a 70000-byte payload,
  // whose lengths need MessagePack's two-byte string header and four-byte binary header.
  c.UdpData = UdpData{0xffffffff, std::string(300, 'p'), Bytes(70000, 0x01)};
  add(c);
  c = {};
  c.Pong = true;
  add(c);
  ServerMsg s;
  // ~0ull is the largest 64-bit connection id, printed back as 18446744073709551615.
  s.NewTcpConn = NewTcpConn{~0ull, 2, "1.2.3.4:5"};
  add(s);
  s = {};
  s.TunnelDeny = TunnelDeny{3, ""};
  add(s);
  s = {};
  s.Ping = true;
  add(s);
  {
    std::ofstream f(dir_ / "ours.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  }

  std::ostringstream want;
  want << R"({"t":"Hello","c":{"version":1,"secret":nil,"name":"pc"}})"
       << "\n"
       << R"({"t":"Hello","c":{"version":1,"secret":"s\u00e9cret","name":")" << std::string(40, 'n')
       << "\"}}\n"
       << R"({"t":"OpenTunnel","c":{"tid":1,"proto":"Tcp","public_port":25565}})"
       << "\n"
       << R"({"t":"TcpData","c":{"conn":7,"data":b:6869}})"
       << "\n"
       << R"({"t":"TcpData","c":{"conn":0,"data":nil}})"
       << "\n"
       << R"({"t":"UdpData","c":{"tid":4294967295,"peer":")" << std::string(300, 'p')
       << R"(","data":b:)";
  // The 70000 payload bytes of 0x01 appear as 70000 pairs of "01".
  for (int i = 0; i < 70000; ++i) want << "01";
  want << "}}\n"
       << R"({"t":"Pong"})"
       << "\n"
       << R"({"t":"NewTcpConn","c":{"conn":18446744073709551615,"tid":2,"peer":"1.2.3.4:5"}})"
       << "\n"
       << R"({"t":"TunnelDeny","c":{"tid":3,"reason":""}})"
       << "\n"
       << R"({"t":"Ping"})"
       << "\n";
  EXPECT_EQ(RunScript("decode " + (dir_ / "ours.bin").string()), want.str());
}

TEST_F(ProtoCrossCheck, WeReadWhatTheyWrite) {
  // The script writes server.bin and client.bin into dir_ using its own encoder.
  RunScript("encode " + dir_.string());

  std::vector<ServerMsg> want(10);
  want[0].TunnelOk = TunnelOk{5, "h:1", "s"};
  want[1].TunnelOk = TunnelOk{7, "a:2", "slug"};
  want[2].NewTcpConn = NewTcpConn{~0ull, 0xffffffff, "p"};
  Bytes big(70000);
  // The i % 251 pattern varies from byte to byte, so a shifted or truncated body does not compare
  // equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  want[3].TcpData = TcpData{3, big};
  want[4].UdpData = UdpData{1, std::string(300, 'x'), Bytes{'h', 'i'}};
  want[5].Ping = true;
  want[6].HelloDeny = HelloDeny{"no"};
  want[7].HelloOk = HelloOk{1};
  want[8].TunnelDeny = TunnelDeny{9, "bin reason"};
  want[9].TcpClose = TcpClose{0};

  MemReader server(ReadFile(dir_ / "server.bin"));
  for (std::size_t i = 0; i < want.size(); ++i) {
    Result<ServerMsg> m = ReadMsg(server);
    ASSERT_TRUE(m.ok()) << "frame " << i << ": " << m.error().text();
    EXPECT_EQ(*m, want[i]) << "frame " << i;
  }
  // After the last expected frame the stream must end cleanly with kEOF, so no extra bytes follow.
  EXPECT_TRUE(ReadMsg(server).error().Is(kEOF));

  std::vector<ClientMsg> wantClient(4);
  wantClient[0].Hello = Hello{1, std::nullopt, "pc"};
  wantClient[1].OpenTunnel = OpenTunnel{3, "Udp", 27015};
  // This payload is empty but present, unlike the nullopt above, so the comparison tells the two
  // apart.
  wantClient[2].TcpData = TcpData{300, Bytes{}};
  wantClient[3].Pong = true;
  MemReader client(ReadFile(dir_ / "client.bin"));
  for (std::size_t i = 0; i < wantClient.size(); ++i) {
    Result<ClientMsg> m = ReadClientMsg(client);
    ASSERT_TRUE(m.ok()) << "frame " << i << ": " << m.error().text();
    EXPECT_EQ(*m, wantClient[i]) << "frame " << i;
  }
  EXPECT_TRUE(ReadClientMsg(client).error().Is(kEOF));
}

}  // namespace
}  // namespace corvale::proto
