// The replicated records of a Home of several nodes and the state file that holds them.
//
// Every replicated record carries a Version {c, by}: the writer's Lamport clock and node
// id. Versions order by c, then by byte-wise by; the greater one is newer. Deletions are
// tombstones (removed true), never purged. Member order of every record is the order of
// its declaration, which is the order the other nodes and the state file expect.
//
// The members document of the accounts record and a client record's data are raw JSON
// kept as their compact text, so that their digest does not change when the state file
// is read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"
#include "sched/sched.h"

namespace tarvel::cluster {

struct Version {
  std::int64_t c = 0;
  std::string by;
};
void jsonFields(base::JsonRecord& r, Version& v);
// a is newer than b: a greater c, or an equal c and a byte-wise greater by.
bool Newer(const Version& a, const Version& b);

// One member of the Home; removed marks a node that left.
struct Node {
  std::string id;
  std::string name;
  std::string url;
  std::string osVersion;
  std::int64_t protocol = 0;
  std::vector<std::string> features;
  base::Time joinedAt;
  bool removed = false;
  sched::Policy policy;
  Version v;
  std::string kx;  // X25519 public key, standard Base64
};
void jsonFields(base::JsonRecord& r, Node& v);

// Where one workload runs.
struct Placement {
  std::string node;
  bool pinned = false;
  std::string reason;
  base::Time since;
  base::Time lastMove;  // written even when zero
  bool removed = false;
  Version v;
};
void jsonFields(base::JsonRecord& r, Placement& v);

// The Home's shared sign-in accounts.
struct Accounts {
  std::string adminHash;
  std::string members;  // raw JSON text; "" when none
  Version v;
};
void jsonFields(base::JsonRecord& r, Accounts& v);
// 16 lower-case hex digits: the first 8 bytes of SHA-256 over adminHash, "\n", members.
std::string Digest(const std::string& adminHash, const std::string& members);
// The digest of a record; "" when there is none.
std::string Digest(const std::optional<Accounts>& a);

struct DataNodeRecord {
  std::string node;
  Version v;
};
void jsonFields(base::JsonRecord& r, DataNodeRecord& v);

struct ClientRecord {
  std::string data;  // raw JSON text; "" when none
  bool removed = false;
  Version v;
};
void jsonFields(base::JsonRecord& r, ClientRecord& v);

// The last rotation of the Home secret: each member's sealed copy of it.
struct RekeyRecord {
  std::int64_t epoch = 0;
  std::string by;
  std::map<std::string, std::string> boxes;  // node id to box
  Version v;
};
void jsonFields(base::JsonRecord& r, RekeyRecord& v);

// The replicated part, exchanged between nodes and carried in invites.
struct Shared {
  std::string homeId;
  std::int64_t clock = 0;
  std::vector<Node> nodes;
  std::map<std::string, Placement> placements;
  std::optional<Accounts> accounts;
  std::optional<DataNodeRecord> dataNode;
  std::map<std::string, ClientRecord> clients;
  std::optional<RekeyRecord> rekey;
};
void jsonFields(base::JsonRecord& r, Shared& v);

// What the state file holds.
struct State {
  std::int64_t schemaVersion = 0;
  std::string homeId;
  std::string self;
  std::int64_t clock = 0;
  std::vector<Node> nodes;
  std::map<std::string, Placement> placements;
  std::optional<Accounts> accounts;
  std::optional<DataNodeRecord> dataNode;
  std::map<std::string, ClientRecord> clients;
  std::map<std::string, Version> clientsSeen;
  std::optional<RekeyRecord> rekey;
  std::int64_t secretEpoch = 0;
  std::string accountsSeen;
  base::Time createdAt;
};
void jsonFields(base::JsonRecord& r, State& v);

// A node's measured capacity.
struct Resources {
  base::Time at;
  std::int64_t cpu = 0;
  double cpuLoad = 0;
  double strength = 0;
  std::int64_t memoryMB = 0;
  std::int64_t memoryFreeMB = 0;
  double diskFreeGB = 0;
  double thermal = 0;
  bool onBattery = false;
  std::optional<std::vector<std::string>> capabilities;  // absent differs from empty
  std::map<std::string, std::int64_t> rttMs;
};
void jsonFields(base::JsonRecord& r, Resources& v);

struct ProtocolRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
};
void jsonFields(base::JsonRecord& r, ProtocolRange& v);

// What a node says about itself.
struct Hello {
  ProtocolRange protocol;
  std::string osVersion;
  std::string nodeId;
  std::string homeId;
  std::string mode;
  std::string adoptable;
  std::string name;
  std::string kx;
  std::vector<std::string> features;
  std::vector<std::string> capabilities;
};
void jsonFields(base::JsonRecord& r, Hello& v);

// The outcome of comparing two hellos.
struct Agreement {
  std::int64_t protocol = 0;
  std::vector<std::string> features;
  std::string status;
  std::string reason;
};
void jsonFields(base::JsonRecord& r, Agreement& v);

// What the adopting node gives the new one.
struct Invite {
  std::string homeId;
  std::string secret;
  Shared state;
};
void jsonFields(base::JsonRecord& r, Invite& v);

// One step of a leave plan: "stop", "move" or "blocked".
struct LeaveStep {
  std::string workload;
  std::string action;
  std::string to;
  std::string reason;
};
void jsonFields(base::JsonRecord& r, LeaveStep& v);

}  // namespace tarvel::cluster
