// Validation and translation of one function body (internal to the wasm library).
#pragma once

#include <optional>
#include <set>

#include "base/wasm/code.h"
#include "base/wasm/module.h"
#include "base/wasm/reader.h"

namespace tarvel::wasm {

struct ModuleInfo {
  const Module& m;
  const std::set<uint32_t>& refs;        // functions ref.func may name
  std::optional<uint32_t> data_count;    // from the data count section
  bool* needs_data_count;                // set when code names a data segment without it
};

// Validates the body in `body` (locals and expression) and fills out->code. Failures are
// recorded in `body` (Fail for malformed bytes, Invalid for a validation error).
void CompileBody(const ModuleInfo& info, Reader& body, CompiledFunc* out);

}  // namespace tarvel::wasm
