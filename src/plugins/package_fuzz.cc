// Feeds arbitrary bytes to Open. Whatever the bytes, Open must return (no crash, no read
// past the limits); a package it accepts keeps within the limits, and building its files
// again gives a package that opens to the same files. Built as a libFuzzer target with
// TARVEL_FUZZ=ON (clang; run it with -malloc_limit_mb=256 to hold allocations to the
// caps), and replayed over its seed corpus as a plain test of the package tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "plugins/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::plugins;
  auto p = Open(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) {
    if (p.error().code().empty()) __builtin_trap();
    return 0;
  }
  std::int64_t total = 0;
  for (const auto& [path, bytes] : p->Files) {
    if (!safePath(path) || static_cast<std::int64_t>(bytes.size()) > kMaxEntryBytes) __builtin_trap();
    total += static_cast<std::int64_t>(bytes.size());
  }
  if (total > kMaxUnpackedBytes || static_cast<std::int64_t>(p->Files.size()) > kMaxPackageEntries) __builtin_trap();
  static const std::string key = tarvel::base::Ed25519FromSeed(std::string(32, '\x01'))->private_key;
  auto again = Build(p->Files, "fuzz", key);
  if (!again.ok()) __builtin_trap();
  auto reopened = Open(*again);
  if (!reopened.ok() || reopened->Files != p->Files) __builtin_trap();
  return 0;
}
