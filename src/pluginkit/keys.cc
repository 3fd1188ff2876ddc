#include "pluginkit/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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
  std::string dir = base::DirName(path);
  RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  std::string text = base::Base64Encode(std::string_view(pair.private_key).substr(0, 32));
  // O_EXCL: a key that appeared since the caller looked is still not overwritten.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::PathError("open", path, errno);
  if (::fchmod(fd.get(), 0600) != 0) return base::PathError("chmod", path, errno);
  base::Status written = base::WriteAll(fd.get(), text);
  if (!written.ok()) {
    ::unlink(path.c_str());
    return std::move(written).error();
  }
  if (::close(fd.Release()) != 0) return base::PathError("close", path, errno);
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
