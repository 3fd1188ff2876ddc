/*
 * Tests that sockets of a private network reach each other and a child joined into it, that the
 * host's loopback reaches neither, and that spawning into an invalid namespace descriptor fails at
 * setns.
 */
#include "base/privnet.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/process.h"

namespace tarvel::base {
namespace {

// A private network here, or why the test cannot have one.
std::unique_ptr<PrivateNet> makeOrSkip(std::string* why) {
  Result<std::unique_ptr<PrivateNet>> n = PrivateNet::Make();
  if (!n.ok()) {
    *why = n.error().message();
    return nullptr;
  }
  return std::move(*n);
}

TEST(PrivateNet, ReachableInsideOnly) {
  std::string why;
  std::unique_ptr<PrivateNet> net = makeOrSkip(&why);
  if (!net) GTEST_SKIP() << "namespaces refused here: " << why;

  // A listener of this program's inside.
  Result<std::unique_ptr<TcpListener>> ln = net->Listen();
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  Result<NetConnPtr> in = net->Dial(Context::Background(), (*ln)->port());
  ASSERT_TRUE(in.ok()) << in.error().message();
  Result<NetConnPtr> accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted.ok());
  ASSERT_TRUE((*in)->Write("ping").ok());
  char buf[4];
  ASSERT_TRUE(ReadFull(**accepted, buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The same port on the host's loopback has no listener, so a plain dial must fail.
  EXPECT_FALSE(DialTcp("127.0.0.1", (*ln)->port()).ok());

  // A child started into it listens where only the network's own sockets reach.
  Result<int> port = net->FreePort();
  ASSERT_TRUE(port.ok());
  Result<TempDir> dir = TempDir::Make("privnet-");
  ASSERT_TRUE(dir.ok());
  SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import socket, sys\n"
            "s = socket.socket()\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "s.listen(1)\n"
            "open(sys.argv[2], 'w').close()\n"
            "c, _ = s.accept()\n"
            "c.sendall(b'pong')\n",
            std::to_string(*port), dir->Join("up")};
  // The child enters the user namespace, when there is one, and then the network namespace before
  // exec.
  o.join_namespaces = net->namespaces();
  Result<ProcessPtr> child = Process::Spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message();
  // Polls for the file the child creates after listen, up to 200 tries 25 ms apart, about 5
  // seconds in all.
  for (int i = 0; i < 200 && !ReadFile(dir->Join("up")).ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The child listens on this port inside the namespace, so dialing it from the host's loopback
  // must fail.
  EXPECT_FALSE(DialTcp("127.0.0.1", *port).ok());
  Result<NetConnPtr> c = net->Dial(Context::Background(), *port);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(ReadFull(**c, buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_TRUE((*child)->Wait().success());
}

TEST(PrivateNet, ChildCannotEnterAClosedNamespace) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  // -1 is no descriptor, so setns fails in the child and Spawn reports the setns stage.
  o.join_namespaces = {-1};
  Result<ProcessPtr> child = Process::Spawn(o);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().message().find("setns"), std::string::npos) << child.error().message();
}

}  // namespace
}  // namespace tarvel::base
