// Test helpers of the node links: the outside peer (tests/tools/node_link.py) and cluster
// stores that share one Home secret.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "cluster/store.h"
#include "gtest/gtest.h"

namespace tarvel::nodelink {

inline const std::string kNodeLinkPy = "/usr/bin/python3 " TARVEL_SOURCE_DIR "/tests/tools/node_link.py";

// What a short node_link.py run printed, final line feeds removed.
inline std::string runPython(std::vector<std::string> args) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", TARVEL_SOURCE_DIR "/tests/tools/node_link.py"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::Result<base::RunResult> r = base::Run(base::Context::Background(), o);
  std::string out = r.ok() ? r->out : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A running "node_link.py peer" process: port() is where it listens; report() waits for
// it to end and gives what it printed after the port.
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& args) {
    p_ = popen((kNodeLinkPy + " peer " + args).c_str(), "r");
    char line[64] = {};
    if (p_ != nullptr && fgets(line, sizeof line, p_) != nullptr) port_ = std::atoi(line);
  }
  ~PythonPeer() { (void)report(); }
  int port() const { return port_; }
  std::string report() {
    if (p_ == nullptr) return out_;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p_)) > 0;) out_.append(buf, n);
    pclose(p_);
    p_ = nullptr;
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

 private:
  FILE* p_ = nullptr;
  int port_ = 0;
  std::string out_;
};

// Cluster stores in temporary directories; those opened with a secret hold it as their
// Home secret.
class Stores {
 public:
  Stores() { root_ = base::MakeTempDir("nodelink_test").value(); }
  ~Stores() {
    stores_.clear();
    (void)base::RemoveAll(root_);
  }
  std::shared_ptr<cluster::Store> open(const std::string& name, const std::string& secret = "") {
    std::string dir = base::JoinPath(root_, name);
    EXPECT_TRUE(base::MkdirAll(dir, 0700).ok());
    if (!secret.empty()) {
      EXPECT_TRUE(base::WriteFileDurable(base::JoinPath(dir, "cluster_secret"), secret).ok());
    }
    cluster::StoreOptions o;
    o.dir = dir;
    o.backgroundWriter = false;
    o.name = name;
    o.log = base::Logger(base::DiscardSink());
    auto s = cluster::Store::OpenStore(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    stores_.push_back(*s);
    return *s;
  }

 private:
  std::string root_;
  std::vector<std::shared_ptr<cluster::Store>> stores_;
};

}  // namespace tarvel::nodelink
