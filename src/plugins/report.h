// The package report: a reviewer's reading of package bytes. ReportPackage opens the
// package, re-checks the manifest and the Plugin API, flags sensitive permissions, scans
// the files for secrets and for files a plugin does not need, verifies the signature as
// a developer package and reminds about translations, the licence and tests. It never
// fails: every problem is a check. Pure; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "plugins/signature.h"

namespace tarvel::plugins {

struct Check {
  std::string Name;
  std::string Status;  // "passed", "failed", "review" or "warning"
  std::string Detail;
};
void jsonFields(base::JsonRecord& r, Check& c);

struct Report {
  std::string ID;       // empty (and left out of JSON) when the package did not open
  std::string Version;  // likewise
  bool OK = false;      // false when any check failed
  std::vector<Check> Checks;
};
void jsonFields(base::JsonRecord& r, Report& x);

// developerKeys: enrolled developer keys (id to base64 public key), as for Verify;
// keys: the built-in tables unless a caller (a test) brings its own.
Report ReportPackage(std::string_view data, const KeyTable& developerKeys,
                     const KeyTables& keys = BuiltinKeys());

// True when bytes hold a PEM private-key header or a vendor access token; bytes that
// begin with the ELF magic are not scanned.
bool looksLikeSecret(std::string_view bytes);

}  // namespace tarvel::plugins
