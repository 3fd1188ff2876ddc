/*
 * Describes each cluster record's JSON form once, with member names and omit-empty flags, and the
 * same list drives both reading and writing through base::JsonRecord. Members kept as raw JSON
 * text go through rawField, which stores any incoming value in compact form and writes it back
 * verbatim. Newer orders two versions, and Digest hashes the accounts record.
 */
#include "cluster/records.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace tarvel::cluster {
namespace {

using base::kJsonOmitEmpty;

// A raw JSON member kept as its compact text: read from any value, written as it is.
void rawField(base::JsonRecord& r, std::string_view key, std::string& text) {
  // Empty text means none, so writing leaves the member out instead of writing nothing as its
  // value; reading always goes on to the decoder below.
  if (r.writing() && text.empty()) return;
  r.Custom(
      key,
      [&text](const base::Json& j, base::JsonDecoder&) -> base::Status {
        // A JSON null reads back as no text, the same state that writing leaves out.
        if (j.is_null()) {
          text.clear();
          return base::Ok();
        }
        // Any other value is written out again through a fresh JsonWriter, so the kept text is its
        // compact form whatever spacing the input had.
        base::JsonWriter w;
        w.Value(j);
        // TRY stores the text on success and otherwise returns the writer's error status from the
        // decoder.
        TRY(text, w.Finish());
        return base::Ok();
      },
      [&text](base::JsonWriter& w) { w.Raw(text); });
}

}  // namespace

void jsonFields(base::JsonRecord& r, Version& v) {
  r.Name("cluster.Version").Field("c", v.c).Field("by", v.by, kJsonOmitEmpty);
}

bool Newer(const Version& a, const Version& b) {
  // The clock decides first: {5,"n_a"} is newer than {4,"n_z"}; only when c ties does the node id
  // decide, so {5,"n_b"} beats {5,"n_a"}, and two equal versions are each not newer than the
  // other.
  if (a.c != b.c) return a.c > b.c;
  return a.by > b.by;
}

void jsonFields(base::JsonRecord& r, Node& v) {
  // protocol, joinedAt, policy and v are always written; the other optional members are dropped
  // when empty.
  r.Name("cluster.Node")
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("url", v.url, kJsonOmitEmpty)
      .Field("osVersion", v.osVersion, kJsonOmitEmpty)
      .Field("protocol", v.protocol)
      .Field("features", v.features, kJsonOmitEmpty)
      .Field("joinedAt", v.joinedAt)
      .Field("removed", v.removed, kJsonOmitEmpty)
      .Field("policy", v.policy)
      .Field("v", v.v)
      .Field("kx", v.kx, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Placement& v) {
  r.Name("cluster.Placement")
      .Field("node", v.node)
      .Field("pinned", v.pinned, kJsonOmitEmpty)
      .Field("reason", v.reason, kJsonOmitEmpty)
      .Field("since", v.since)
      .Field("lastMove", v.lastMove)
      .Field("removed", v.removed, kJsonOmitEmpty)
      .Field("v", v.v);
}

void jsonFields(base::JsonRecord& r, Accounts& v) {
  r.Name("cluster.Accounts").Field("adminHash", v.adminHash, kJsonOmitEmpty);
  // members sits between adminHash and v, which keeps the declared member order.
  rawField(r, "members", v.members);
  r.Field("v", v.v);
}

std::string Digest(const std::string& adminHash, const std::string& members) {
  // The newline keeps the two parts apart: ("ab","c") hashes "ab\nc" and ("a","bc") hashes
  // "a\nbc", so they differ.
  std::string sum = base::Sha256(adminHash + "\n" + members);
  // Only the first 8 bytes of the sum are hex-encoded.
  return base::HexEncode(std::string_view(sum).substr(0, 8));
}

std::string Digest(const std::optional<Accounts>& a) {
  // No record gives "", which differs from the digest of an empty record: Digest("", "") still
  // hashes the text "\n".
  return a ? Digest(a->adminHash, a->members) : std::string();
}

void jsonFields(base::JsonRecord& r, DataNodeRecord& v) {
  r.Name("cluster.DataNodeRecord").Field("node", v.node).Field("v", v.v);
}

void jsonFields(base::JsonRecord& r, ClientRecord& v) {
  r.Name("cluster.ClientRecord");
  // A client's data uses the same raw-text handling as the accounts members.
  rawField(r, "data", v.data);
  r.Field("removed", v.removed, kJsonOmitEmpty).Field("v", v.v);
}

void jsonFields(base::JsonRecord& r, RekeyRecord& v) {
  r.Name("cluster.RekeyRecord")
      .Field("epoch", v.epoch)
      .Field("by", v.by)
      .Field("boxes", v.boxes)
      .Field("v", v.v);
}

void jsonFields(base::JsonRecord& r, Shared& v) {
  // These are the State members minus schemaVersion, self, clientsSeen, secretEpoch, accountsSeen
  // and createdAt.
  r.Name("cluster.Shared")
      .Field("homeId", v.homeId)
      .Field("clock", v.clock)
      .Field("nodes", v.nodes)
      .Field("placements", v.placements)
      .Field("accounts", v.accounts, kJsonOmitEmpty)
      .Field("dataNode", v.dataNode, kJsonOmitEmpty)
      .Field("clients", v.clients, kJsonOmitEmpty)
      .Field("rekey", v.rekey, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, State& v) {
  r.Name("cluster.State")
      .Field("schemaVersion", v.schemaVersion)
      .Field("homeId", v.homeId)
      .Field("self", v.self)
      .Field("clock", v.clock)
      .Field("nodes", v.nodes)
      .Field("placements", v.placements)
      .Field("accounts", v.accounts, kJsonOmitEmpty)
      .Field("dataNode", v.dataNode, kJsonOmitEmpty)
      .Field("clients", v.clients, kJsonOmitEmpty)
      .Field("clientsSeen", v.clientsSeen, kJsonOmitEmpty)
      .Field("rekey", v.rekey, kJsonOmitEmpty)
      .Field("secretEpoch", v.secretEpoch, kJsonOmitEmpty)
      .Field("accountsSeen", v.accountsSeen, kJsonOmitEmpty)
      .Field("createdAt", v.createdAt);
}

void jsonFields(base::JsonRecord& r, Resources& v) {
  r.Name("cluster.Resources")
      .Field("at", v.at)
      .Field("cpu", v.cpu)
      .Field("cpuLoad", v.cpuLoad)
      .Field("strength", v.strength, kJsonOmitEmpty)
      .Field("memoryMB", v.memoryMB)
      .Field("memoryFreeMB", v.memoryFreeMB)
      .Field("diskFreeGB", v.diskFreeGB, kJsonOmitEmpty)
      .Field("thermal", v.thermal, kJsonOmitEmpty)
      .Field("onBattery", v.onBattery, kJsonOmitEmpty);
  // An empty list is left out like an absent one; the two differ only in comparisons.
  if (r.reading() || (v.capabilities && !v.capabilities->empty())) r.Field("capabilities", v.capabilities);
  // rttMs is left out when the map is empty.
  r.Field("rttMs", v.rttMs, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ProtocolRange& v) {
  r.Name("cluster.ProtocolRange").Field("min", v.min).Field("max", v.max);
}

void jsonFields(base::JsonRecord& r, Hello& v) {
  r.Name("cluster.Hello")
      .Field("protocol", v.protocol)
      .Field("osVersion", v.osVersion)
      .Field("nodeId", v.nodeId)
      .Field("homeId", v.homeId, kJsonOmitEmpty)
      .Field("mode", v.mode, kJsonOmitEmpty)
      .Field("adoptable", v.adoptable, kJsonOmitEmpty)
      .Field("name", v.name, kJsonOmitEmpty)
      .Field("kx", v.kx, kJsonOmitEmpty)
      .Field("features", v.features)
      .Field("capabilities", v.capabilities, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Agreement& v) {
  r.Name("cluster.Agreement")
      .Field("protocol", v.protocol)
      .Field("features", v.features)
      .Field("status", v.status)
      .Field("reason", v.reason, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Invite& v) {
  // The invite holds the Home secret and a full copy of the replicated state in one record.
  r.Name("cluster.Invite").Field("homeId", v.homeId).Field("secret", v.secret).Field("state", v.state);
}

void jsonFields(base::JsonRecord& r, LeaveStep& v) {
  r.Name("cluster.LeaveStep")
      .Field("workload", v.workload)
      .Field("action", v.action)
      .Field("to", v.to, kJsonOmitEmpty)
      .Field("reason", v.reason);
}

}  // namespace tarvel::cluster
