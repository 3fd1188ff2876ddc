// Describing a package: Inspect opens package bytes and verifies the signature as a hub
// with developer mode on and community plugins off would, and returns the inspection map
// (a JSON object); inspectText prints it for a person.
//
// Members of the map: id, version, publisher, name, runtime, permissions, extensions,
// sha256, size, files (SIGNATURE.json not counted), contentHash, signature (keyId and alg,
// signed packages only), verified, and verifyError or tier.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "plugins/package.h"
#include "plugins/signature.h"

namespace tarvel::pluginkit {

// devKeys: trusted developer keys, key id to standard base64 public key; may be empty.
// Errors: Open's package errors. A signature that does not verify is not an error; it is
// reported in the map.
base::Result<base::Json> Inspect(std::string_view bytes, const plugins::KeyTable& devKeys);

// One required permission as inspectText lists it: "  requires      <id padded to 30>
// <English label> (<sensitivity>)" and a line end.
std::string requiresLine(const std::string& permission);

// The inspection as lines: identity, publisher, runtime, signature, permissions, network,
// where the plugin appears, commands, skills, settings, migrations, data, dependencies,
// files and hash. pkg is the opened package the map was made from.
void inspectText(std::ostream& out, const base::Json& info, const plugins::Package& pkg);

}  // namespace tarvel::pluginkit
