/*
 * Maps the signature record to JSON, builds the message it signs, holds the built-in key tables,
 * and makes Package::Verify's trust decision. Verify first checks that the record matches the
 * manifest and that the files' content hash is unchanged. It then picks exactly one key table by
 * the record's key id, checking official, then community, then developer, and sets the package's
 * Tier only on success.
 */
#include "plugins/signature.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "plugins/package.h"

namespace tarvel::plugins {

// The JSON member names are camelCase, and signedAt is dropped when it is empty.
void jsonFields(base::JsonRecord& r, Signature& s) {
  r.Name("plugins.Signature")
      .Field("alg", s.Alg)
      .Field("keyId", s.KeyID)
      .Field("publisher", s.Publisher)
      .Field("pluginId", s.PluginID)
      .Field("version", s.Version)
      .Field("contentHash", s.ContentHash)
      .Field("sig", s.Sig)
      .Field("signedAt", s.SignedAt, base::kJsonOmitEmpty);
}

// For id "a.b", version "1.0.0", publisher "a" and hash h the message is "tvx1\na.b\n1.0.0\na\nh",
// with no trailing LF.
std::string SignedMessage(const Signature& s) {
  return fmt::format("tvx1\n{}\n{}\n{}\n{}", s.PluginID, s.Version, s.Publisher, s.ContentHash);
}

// The tables are built once, on first use, as a function-local static, and are never freed, so the
// returned reference stays valid for the rest of the process.
const KeyTables& BuiltinKeys() {
  static const KeyTables* keys = new KeyTables{
      {{std::string(kOfficialKeyID), "CJAWq33Kk+nXosMFTcl1rIAie6FPTg6hFwd0QGMBRW0="}},
      {{std::string(kCommunityKeyID), "VZgdMq33tHKO9Noc14Cp/k2djZOsBE3YXYpyNZrX2kM="}},
  };
  return *keys;
}

namespace {

// Returns nothing when id is absent, when the stored text is not base64, or when it does not
// decode to exactly 32 bytes.
std::optional<std::string> decodeKey(const KeyTable& table, std::string_view id) {
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  auto raw = base::Base64Decode(it->second);
  if (!raw.ok() || raw->size() != 32) return std::nullopt;
  return std::move(raw).value();
}

// A stored key that does not decode to 32 bytes verifies nothing.
bool verifyWith(const KeyTable& table, std::string_view id, const Signature& s, std::string_view sig) {
  auto key = decodeKey(table, id);
  return key && base::Ed25519Verify(*key, SignedMessage(s), sig);
}

}  // namespace

// Only the built-in community table is consulted here, not any KeyTables a caller hands in
// elsewhere.
std::optional<std::string> CommunityKey(std::string_view id) { return decodeKey(BuiltinKeys().community, id); }

base::Status Package::Verify(const KeyTable& developerKeys, bool allowLocalDev, bool allowCommunity,
                             const KeyTables& keys) {
  // The checks run in a fixed order and the first failure returns with its code ("unsigned",
  // "bad_signature", "tampered" or "untrusted").
  if (!Signature) return PackageError("unsigned", "the package is not signed");
  const plugins::Signature& s = *Signature;
  if (s.Alg != kSignatureAlg)
    return PackageError("bad_signature",
                        fmt::format("signature algorithm {} is not supported", base::Quote(s.Alg)));
  if (s.PluginID != Manifest.ID || s.Version != Manifest.Version || s.Publisher != Manifest.Publisher)
    return PackageError("bad_signature", fmt::format("the signature is for {} {} by {}, not this package",
                                                     s.PluginID, s.Version, s.Publisher));
  // The hash is recomputed from the files, so a file changed after signing fails as "tampered"
  // before any key is looked up.
  if (ContentHash(Files) != s.ContentHash)
    return PackageError("tampered", "the package contents do not match their signature");
  auto sig = base::Base64Decode(s.Sig);
  // A well-formed Ed25519 signature is exactly 64 bytes.
  if (!sig.ok() || sig->size() != 64) return PackageError("bad_signature", "signature is malformed");

  const bool tarvelPublisher = Manifest.Publisher == "com.tarvel";
  // The key id alone picks the table; a signature that fails under the official key is not tried
  // against any other table.
  if (keys.official.contains(s.KeyID)) {
    if (!verifyWith(keys.official, s.KeyID, s, *sig))
      return PackageError("bad_signature", "the signature does not verify with Tarvel's official key");
    // The signature is checked before the publisher, so a signature that does not verify reports
    // bad_signature rather than untrusted.
    if (!tarvelPublisher) return PackageError("untrusted", "Tarvel's official key only signs com.tarvel plugins");
    Tier = kTierOfficial;
    return base::Ok();
  }
  // Reached only when the key is not official, so a com.tarvel package can never get the community
  // or development tier.
  if (tarvelPublisher) return PackageError("untrusted", "com.tarvel plugins must be signed by Tarvel");
  if (keys.community.contains(s.KeyID)) {
    // The switch is checked before the signature, so a disabled store refuses even packages that
    // verify.
    if (!allowCommunity) return PackageError("untrusted", "community plugins are turned off on this Tarvel");
    if (!verifyWith(keys.community, s.KeyID, s, *sig))
      return PackageError("bad_signature", "the signature does not verify with the community store's key");
    Tier = kTierCommunity;
    return base::Ok();
  }
  // Developer keys come from the caller, not from the built-in tables.
  if (developerKeys.contains(s.KeyID)) {
    if (!allowLocalDev) return PackageError("untrusted", "local plugin development is turned off");
    if (!verifyWith(developerKeys, s.KeyID, s, *sig))
      return PackageError("bad_signature", "the signature does not verify with the enrolled developer key");
    Tier = kTierLocalDevelopment;
    return base::Ok();
  }
  return PackageError("untrusted",
                      fmt::format("signed with an unknown key ({}); only Tarvel Official, the Tarvel Community "
                                  "Store and enrolled developer keys are accepted",
                                  s.KeyID));
}

}  // namespace tarvel::plugins
