// The compute pool's plain rules, free of the hub: which files are models and what they
// are called, which nodes take part and what share of the model each carries, and the
// command lines of the model server and the RPC worker.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarvel::pool {

// The environment variables of the pool's programs and model files.
inline constexpr const char* kGGUFDir = "TARVEL_GGUF_DIR";
inline constexpr const char* kRPCServer = "TARVEL_LLAMA_RPC_SERVER";
inline constexpr const char* kModelServer = "TARVEL_LLAMA_SERVER";

// At most this many members take part in one pool.
inline constexpr std::size_t kMaxMembers = 8;

// The variable's value with white space trimmed, when a file or directory exists there;
// else "".
std::string envPath(const char* name);

// Whether name is a model name: lower case, at most two path parts, an optional tag.
bool validModel(std::string_view name);

// The model name of a file: its base name without a final ".gguf", lower-cased; "" when
// that is not a model name.
std::string modelName(std::string_view fileName);

// The model files of dir ("*.gguf", in name order): model name to path. A later file
// of the same name replaces an earlier one; an unreadable dir gives none.
std::map<std::string, std::string> ggufModels(const std::string& dir);

struct Member {
  std::string Node;
  std::string Name;
  std::int64_t MemoryFreeMB = 0;
  double Share = 0;  // thousandths
};
void jsonFields(base::JsonRecord& r, Member& v);

// A node that may join: its status, whether its resource record exists and offers a
// worker ("llama.rpc"), and its free memory (0 or less for no figure).
struct Candidate {
  std::string Node;
  std::string Name;
  std::string Status;
  bool HasRecord = false;
  bool OffersRPC = false;
  std::int64_t MemoryFreeMB = 0;
};

// self first, then the suitable peers in order (ACTIVE, offering a worker, not
// reporting 1 to 1023 MB), at most kMaxMembers in all, each with its share: its free
// memory (or the mean of those that report some) over the sum, cut to thousandths.
std::vector<Member> chooseMembers(const Member& self, const std::vector<Candidate>& peers);

// A share in its shortest decimal form: "0.5", "0.333", "1".
std::string shareText(double share);

// The model server's command line after the program.
std::vector<std::string> serverArgs(const std::string& file, int port, const std::vector<std::string>& workers,
                                    const std::vector<std::string>& shares);
// The RPC worker's command line after the program.
std::vector<std::string> workerArgs(int port);

}  // namespace tarvel::pool
