#include "pluginkit/keys.h"


#include <cctype>
#include <cstdlib>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace tarvel::pluginkit {

namespace {

constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string Key::Public() const { return base::Base64Encode(std::string_view(Priv).substr(32)); }

std::string DefaultKeyID() {
  const char* user = std::getenv("USER");
  std::string id = "dev-";
  for (const char* p = user ? user : ""; *p; ++p) id += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return id;
}

base::Result<Key> Keygen(const std::string& path, const std::string& id) {
  TRY(auto pair, base::Ed25519Generate());
  std::string text = base::Base64Encode(std::string_view(pair.private_key).substr(0, 32));
  // Written whole and synced before it gets its name, so a crash never leaves a cut key;
  // not replacing: a key that appeared since the caller looked is still not overwritten.
  RETURN_IF_ERROR(base::WriteFileDurable(path, text, {.mode = 0600, .dir_mode = 0700, .replace = false}));
  return Key{id, pair.private_key};
}

base::Result<Key> LoadKey(const std::string& path, const std::string& id) {
  TRY(std::string text, base::ReadFileLimited(path, kMaxKeyFileBytes));
  base::Result<std::string> seed = base::Base64Decode(trimSpace(text));
  if (!seed.ok() || seed->size() != 32) return base::Error("not a Tarvel plugin signing key");
  TRY(auto pair, base::Ed25519FromSeed(*seed));
  return Key{id, pair.private_key};
}

}  // namespace tarvel::pluginkit
