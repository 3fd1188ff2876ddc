// The process-wide cache of compiled modules, keyed by the SHA-256 of their bytes.
#include <openssl/evp.h>

#include "base/wasm/module.h"

namespace tarvel::wasm {
namespace {

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

ModuleCache& ModuleCache::Shared() {
  static ModuleCache* cache = new ModuleCache();  // lives as long as the program
  return *cache;
}

base::Result<ModulePtr> ModuleCache::Compile(std::string_view bytes) {
  std::string key = Sha256(bytes);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = modules_.find(key);
    if (it != modules_.end()) return it->second;
    decodes_++;
  }
  // Compiled outside the lock; two threads racing on the same bytes both compile and
  // the first to finish wins, which costs time but never correctness.
  TRY(ModulePtr m, wasm::Compile(bytes));
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = modules_.emplace(std::move(key), std::move(m));
  return it->second;
}

size_t ModuleCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return modules_.size();
}

size_t ModuleCache::decodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decodes_;
}

}  // namespace tarvel::wasm
