// Developer signing keys. A key file holds the standard base64 text of a 32-byte Ed25519
// seed (44 characters, no line end), mode 0600 in a directory of mode 0700; the key id is
// never stored in it, every command that signs takes the id separately.
#pragma once

#include <string>

#include "base/result.h"

namespace tarvel::pluginkit {

struct Key {
  std::string ID;
  std::string Priv;  // 64 bytes: the seed, then the public key derived from it

  // Standard base64 of the 32-byte public half: what a hub enrolls.
  std::string Public() const;
};

// The default key id: "dev-" and $USER in lower case.
std::string DefaultKeyID();

// Makes a fresh key and writes its file durably (whole and synced before it appears under
// its name), creating the directory (0700) when missing. An existing file is never
// replaced: that fails with code "exist".
base::Result<Key> Keygen(const std::string& path, const std::string& id);

// Reads a key file (white space around the text ignored). A text that is not standard
// base64 of exactly 32 bytes fails with "not a Tarvel plugin signing key".
base::Result<Key> LoadKey(const std::string& path, const std::string& id);

}  // namespace tarvel::pluginkit
