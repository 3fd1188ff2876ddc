// A cluster store for tests: fixed members, sealing and signing under one Home secret
// as the real store does.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/homeproxy.h"
#include "base/crypto.h"
#include "base/encoding.h"

namespace tarvel::api {

// A cluster store of fixed members, sealing and signing as the real one does.
class FakeCluster : public ClusterMembership {
 public:
  FakeCluster(std::string self, std::string secret) : self_(std::move(self)), secret_(std::move(secret)) {}
  // Fewer than two members counts as a single node. Tests that leave members empty or hold one
  // entry behave as a lone hub.
  bool Standalone() const override { return members.size() < 2; }
  std::string DataNode() const override { return dataNode; }
  std::string Self() const override { return self_; }
  // The first member with a matching ID gives the URL. The result is "" when no member matches or
  // that member's URL is empty.
  std::string NodeURL(std::string_view id) const override {
    for (const ClusterMember& m : members)
      if (m.ID == id) return m.URL;
    return "";
  }
  std::vector<ClusterMember> Members() const override { return members; }
  base::Status SetDataNode(std::string_view id) override {
    dataNode = std::string(id);
    return base::Ok();
  }
  // A node absent from silent gives nullopt ("never heard"). Tests set silent[id] to a duration to
  // say how long that node has been quiet.
  std::optional<std::chrono::milliseconds> SilentFor(std::string_view id) const override {
    auto at = silent.find(std::string(id));
    if (at == silent.end()) return std::nullopt;
    return at->second;
  }
  std::string Status(std::string_view id) const override {
    auto at = status.find(std::string(id));
    // Nodes not in the status map get the base class's answer.
    return at != status.end() ? at->second : ClusterMembership::Status(id);
  }
  // Skips this node itself and any member without a URL, so a peer always has an address to reach.
  std::vector<ClusterMember> Peers() const override {
    std::vector<ClusterMember> out;
    for (const ClusterMember& m : members)
      if (m.ID != self_ && !m.URL.empty()) out.push_back(m);
    return out;
  }
  std::vector<sched::Node> SchedNodes() const override { return nodes; }
  HomeRecord SharedState() const override { return {"home-1"}; }
  // The output is the 12 random nonce bytes followed by the AES-GCM result. Open splits those same
  // 12 bytes back off, so it refuses any input shorter than 12 bytes before decrypting.
  base::Result<std::string> Seal(std::string_view plain) const override {
    TRY(std::string nonce, base::RandomBytes(12));
    TRY(std::string sealed, base::AesGcmSeal(key(), nonce, plain));
    return nonce + sealed;
  }
  base::Result<std::string> Open(std::string_view sealed) const override {
    if (sealed.size() < 12) return base::Error("short message");
    return base::AesGcmOpen(key(), sealed.substr(0, 12), sealed.substr(12));
  }
  // The time is Unix seconds as a decimal string. The MAC covers node, time and body joined by
  // newlines, so Verify matches only when it gets all three unchanged.
  std::optional<NodeSignature> Sign(std::string_view body) const override {
    std::string t = std::to_string(std::time(nullptr));
    return NodeSignature{self_, t, mac(self_, t, body)};
  }
  base::Status Verify(std::string_view node, std::string_view t, std::string_view sig,
                      std::string_view body) const override {
    // The MAC is recomputed from the claimed node and time and compared in constant time.
    if (!base::ConstantTimeEqual(sig, mac(node, t, body))) return base::Error("bad signature");
    return base::Ok();
  }

  std::vector<ClusterMember> members;
  std::vector<sched::Node> nodes;
  std::string dataNode;
  std::map<std::string, std::chrono::milliseconds> silent;  // absent: never heard
  std::map<std::string, std::string> status;                // absent: the default
  
 private:
  // The sealing key is the SHA-256 of a fixed label plus the secret. The HMAC uses the secret
  // itself, so the two keys differ.
  std::string key() const { return base::Sha256("tarvel seal\n" + secret_); }
  std::string mac(std::string_view node, std::string_view t, std::string_view body) const {
    return base::HexEncode(base::HmacSha256(secret_, std::string(node) + "\n" + std::string(t) + "\n" +
                                                         std::string(body)));
  }
  std::string self_;
  std::string secret_;
};

// Builds a member with only ID and URL set; every other field keeps its default.
inline ClusterMember mem(std::string id, std::string url) {
  ClusterMember m;
  m.ID = std::move(id);
  m.URL = std::move(url);
  return m;
}

}  // namespace tarvel::api
