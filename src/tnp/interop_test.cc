// The node transport against tests/fakenode/fakenode.py, a node written in Python from
// the wire formats alone: tunnel frames opened by Python's AES-GCM, and a node-protocol
// session over them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/endian.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "tnp/session.h"
#include "tunnel/conn.h"

namespace tarvel::tnp {
namespace {

const std::string kToPython(32, '\x11');
const std::string kFromPython(32, '\x22');

// Each byte becomes two lowercase hex digits, high nibble first, so the 32-byte keys reach the
// node as 64-character arguments.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

class FakeNode {
 public:
  FakeNode() {
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(TARVEL_SOURCE_DIR) + "/tests/fakenode/fakenode.py", "tnp-echo",
              Hex(kFromPython), Hex(kToPython)};
    o.in = base::Stdio::Pipe();
    o.out = base::Stdio::Pipe();
    o.err = base::Stdio::Inherit();
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    proc_ = std::move(p).value();
    // The node's first stdout line gives its listening port as "PORT <n>", so it is read before
    // anyone dials.
    std::string first = Line();
    EXPECT_EQ(first.rfind("PORT ", 0), 0u) << first;
    port_ = std::stoi(first.substr(5));
  }
  ~FakeNode() {
    proc_->stdin_pipe().Reset();
    proc_->Terminate();
  }
  // Reads one byte at a time up to a newline and drops the newline; on EOF or a read error it
  // returns what it has so far.
  std::string Line() {
    std::string line;
    char c;
    while (::read(proc_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  int port() const { return port_; }

 private:
  base::ProcessPtr proc_;
  int port_ = 0;
};

// Builds a 10-byte header with the type in byte 0, zeros in bytes 1 to 5 and the big-endian length
// in bytes 6 to 9, then len filler bytes. Frame(99, 1 << 20) is 1048586 bytes.
std::string Frame(std::uint8_t typ, std::uint32_t len) {
  std::string s(10, '\0');
  s[0] = static_cast<char>(typ);
  base::PutU32BE(s.data() + 6, len);
  return s + std::string(len, 'u');
}

TEST(TnpInterop, TunnelFramesAndSessionAgainstPython) {
  FakeNode node;
  auto raw = base::DialTcp("127.0.0.1", node.port());
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  auto t = tunnel::Conn::New(*raw, "", kToPython, kFromPython);
  ASSERT_TRUE(t.ok());

  // 2,500,000 bytes of frames of a type the node skips, in one Write.
  std::string blob = Frame(99, 1 << 20) + Frame(99, 1 << 20) + Frame(99, 402818);
  // 3 headers of 10 bytes, plus 2 × 1048576, plus 402818 gives 2500000.
  ASSERT_EQ(blob.size(), 2500000u);
  ASSERT_TRUE((*t)->Write(blob).ok());
  // The tunnel splits the Write into frames of at most 1048576 plaintext bytes, so the last one
  // carries 2500000 − 2 × 1048576 = 402848.
  const char* want[] = {R"({"frame": 0, "plaintext": 1048576})", R"({"frame": 1, "plaintext": 1048576})",
                        R"({"frame": 2, "plaintext": 402848})"};
  for (const char* w : want) EXPECT_EQ(node.Line(), w);

  // A first id of 1 makes this side's stream ids odd.
  auto s = Session::New(*t, Config{std::chrono::milliseconds(200), {}}, 1);
  auto st = s->Open("echo", 1, "");
  ASSERT_TRUE(st.ok());
  std::string data(700000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  // Write waits for window grants, and those are only sent as the echo is read below. Writing on
  // this thread would stall once the window fills.
  std::thread w([&] {
    EXPECT_TRUE((*st)->Write(data).ok());
    EXPECT_TRUE((*st)->Close().ok());
  });
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = (*st)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Zero means the node's FIN arrived and every buffered byte was read.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  w.join();
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_TRUE(s->Err().ok());

  // The node answers "bad-open" with an OPEN of our own parity.
  ASSERT_TRUE(s->Open("bad-open", 0, "").ok());
  s->Wait();
  EXPECT_EQ(s->Err().error().message(), "tnp: bad open");
}

}  // namespace
}  // namespace tarvel::tnp
