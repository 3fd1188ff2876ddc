// The fixed texts of the node links, which every node of a Home (and any other program
// that speaks to one) must use byte for byte. Changing one makes this node unable to open
// tunnels to, or adopt, nodes that still use the old value, so a change means a new
// version in the label.
//
// Tunnel upgrade: the client signs (cluster store Sign) the message
//   kTunnelLabel "\n" service "\n" client-nonce-hex
// and both sides derive the two tunnel keys with the store's DeriveKey, purpose
// kTunnelPurpose, parts {direction, service, client nonce, server nonce} (raw bytes),
// where direction is kClientToServer or kServerToClient.
//
// Adoption seal: the AES-256-GCM key is SHA-256(kAdoptLabel || shared secret || epk ||
// recipient public key), and every seal carries kAdoptAAD as additional data.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvel::nodelink {

inline constexpr std::string_view kTunnelLabel = "tarvel-tunnel-v1";  // 16 characters
inline constexpr std::string_view kTunnelPurpose = "tunnel";          // 6 lower-case letters
inline constexpr std::string_view kClientToServer = "c2s";
inline constexpr std::string_view kServerToClient = "s2c";

inline constexpr std::string_view kAdoptLabel = "tarvel-adopt-v1\n";  // 16 bytes
inline constexpr std::string_view kAdoptAAD = "adopt";                // 5 bytes

// The upgrade request and its answer.
inline constexpr std::string_view kTunnelPath = "/api/v1/node/tunnel/";
inline constexpr std::string_view kTunnelUpgrade = "tarvel-tunnel";
inline constexpr std::string_view kTunnelNonceHeader = "X-Tarvel-Tunnel-Nonce";
inline constexpr std::size_t kTunnelNonceSize = 32;

static_assert(kTunnelLabel.size() == 16 && kTunnelPurpose.size() == 6);
static_assert(kClientToServer.size() == 3 && kServerToClient.size() == 3 && kClientToServer != kServerToClient);
static_assert(kAdoptLabel.size() == 16 && kAdoptLabel.back() == '\n' && kAdoptAAD.size() == 5);

}  // namespace tarvel::nodelink
