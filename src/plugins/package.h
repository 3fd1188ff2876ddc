// The plugin package: a zip archive (".tvx") of a plugin's files and SIGNATURE.json.
//
// Build writes a signed package from a file map, byte for byte the same for the same
// input: entries in byte order of their paths, each deflated, dated 2026-01-01 00:00 UTC
// (DOS time and the extended-timestamp field), mode 0755 under runtime/ and 0644
// elsewhere. Open reads package bytes the way a hub does: size limits first, then every
// entry's path, kind and declared size before it is read, the manifest, and the files
// against the manifest (checkContents). Open decides nothing about trust; Verify does
// (signature.cc), and sets Tier.
//
// Every refusal of Open and Verify is a package error: an Error whose code is one of
// bad_zip, too_large, unsafe_path, forbidden_file, no_manifest, bad_manifest,
// bad_signature, unsigned, tampered, untrusted, and whose text is "<code>: <message>".
// Everything here is free of shared state and safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plugins/manifest.h"
#include "plugins/signature.h"

namespace tarvel::plugins {

inline constexpr std::int64_t kMaxPackageBytes = 67108864;    // 64 MiB
inline constexpr std::int64_t kMaxPackageEntries = 2000;
inline constexpr std::int64_t kMaxEntryBytes = 50331648;      // 48 MiB
inline constexpr std::int64_t kMaxUnpackedBytes = 167772160;  // 160 MiB

// Package path to file bytes; ordered, so iteration is in byte order of paths.
using FileMap = std::map<std::string, std::string, std::less<>>;

// A package error: code and message, text "<code>: <message>".
base::Error PackageError(std::string_view code, std::string_view message);
// The message part of a package error (its text without "<code>: ").
std::string PackageErrorMessage(const base::Error& e);
// {"code": ..., "message": ...}
void WritePackageError(const base::Error& e, base::JsonWriter& w);

struct Package {
  plugins::Manifest Manifest;               // decoded and validated
  FileMap Files;                            // every file except SIGNATURE.json
  std::optional<plugins::Signature> Signature;  // none when the archive has none
  std::string Hash;                         // hex SHA-256 of the package bytes
  std::int64_t Size = 0;
  std::string Tier;                         // empty until Verify succeeds

  // Checks the signature against the built-in keys (or `keys`) and the enrolled
  // developer keys, and sets Tier; on failure returns the package error (unsigned,
  // bad_signature, tampered or untrusted) and leaves Tier unchanged.
  base::Status Verify(const KeyTable& developerKeys, bool allowLocalDev, bool allowCommunity,
                      const KeyTables& keys = BuiltinKeys());
};

// True when name is a package path that may appear in a package: valid UTF-8 without
// control characters, relative and clean, not hidden, within the package layout.
bool safePath(std::string_view name);
// One line per file in byte order: path, TAB, hex SHA-256, LF.
std::string Listing(const FileMap& files);
// Hex SHA-256 of the listing.
std::string ContentHash(const FileMap& files);

// The signed package bytes. files must hold manifest.json and not SIGNATURE.json;
// privateKey is 64 bytes (seed then public key). Errors: "manifest.json is missing",
// "manifest.json: <decoding error>", the archive writer's and the signer's errors.
base::Result<std::string> Build(const FileMap& files, std::string_view keyID,
                                std::string_view privateKey);

// The package of data, or the first package error.
base::Result<Package> Open(std::string_view data);

// The rules between the files and the manifest; only Open calls it.
base::Status checkContents(const Package& p);

}  // namespace tarvel::plugins
