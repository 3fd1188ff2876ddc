// Package signatures: the SIGNATURE.json record, the message it signs, the built-in key
// tables and the trust decision of Package::Verify (declared in package.h, defined in
// signature.cc).
//
// The signed message is "tvx1", the plugin id, the version, the publisher and the content
// hash, joined by LF with no LF at the end; the signature is plain Ed25519 over it. The
// official and the community key tables are fixed for the life of the process; callers
// that need other keys (tests, a hub with its own store) hand in their own KeyTables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::plugins {

inline constexpr std::string_view kSignatureAlg = "ed25519-sha256-listing-v1";
inline constexpr std::string_view kOfficialKeyID = "tarvel-official-2026";
inline constexpr std::string_view kCommunityKeyID = "tarvel-community-2026";

inline constexpr std::string_view kTierOfficial = "OFFICIAL";
inline constexpr std::string_view kTierCommunity = "COMMUNITY";
inline constexpr std::string_view kTierLocalDevelopment = "LOCAL_DEVELOPMENT";

// The content of SIGNATURE.json. Written with its members in declaration order and
// signedAt left out when empty; read leniently (unknown members ignored).
struct Signature {
  std::string Alg;
  std::string KeyID;
  std::string Publisher;
  std::string PluginID;
  std::string Version;
  std::string ContentHash;  // 64 lower-case hexadecimal digits
  std::string Sig;          // standard base64 of the 64-byte Ed25519 signature
  std::string SignedAt;     // optional; never written by Build, never checked

  friend bool operator==(const Signature&, const Signature&) = default;
};
void jsonFields(base::JsonRecord& r, Signature& s);

// The bytes a signature signs, built from the record's own fields.
std::string SignedMessage(const Signature& s);

// Key id to standard base64 of a 32-byte Ed25519 public key.
using KeyTable = std::map<std::string, std::string, std::less<>>;

struct KeyTables {
  KeyTable official;   // signs com.tarvel plugins only
  KeyTable community;  // the community store's key
};

// The tables built into this system: one official and one community key.
const KeyTables& BuiltinKeys();

// The 32-byte community verification key of id, when id is in the built-in community
// table and its value decodes to exactly 32 bytes.
std::optional<std::string> CommunityKey(std::string_view id);

}  // namespace tarvel::plugins
