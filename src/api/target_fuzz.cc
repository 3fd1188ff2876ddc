// Fuzz target for request targets and queries: any bytes taken as a request target split
// into path and query that put together give the target again; the query's parameters
// are read; the path is cleaned (cleaning twice changes nothing more) and routed through
// a table of literal, wildcard, rest and exact patterns; escaping the bytes as a path
// segment or a query value and reading them back gives the bytes. Built as a libFuzzer
// binary with TARVEL_FUZZ=ON, and as the plain test target_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/router.h"
#include "base/encoding.h"
#include "base/http.h"

namespace {

using namespace tarvel;

const api::Router& routes() {
  static const api::Router* r = [] {
    auto* router = new api::Router();
    auto ok = [](base::ResponseWriter& w, base::Request& req) {
      (void)w.Write(req.PathValue("id") + "|" + req.PathValue("rest"));
    };
    for (const char* pattern : {"GET /api/v1/devices/{id}", "POST /api/v1/devices/{id}/actions",
                                "/api/v1/files/{rest...}", "GET /api/v1/{$}", "/static/", "GET /healthz",
                                "DELETE /api/v1/members/{id}"})
      router->Handle(pattern, ok);
    if (!router->Err().ok()) __builtin_trap();
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  base::Request req = base::NewRequest("GET", target);
  std::string joined = req.raw_path;
  if (target.find('?') != std::string_view::npos) joined += "?" + req.raw_query;
  if (joined != target) __builtin_trap();
  for (const char* key : {"a", "id", "", "q"}) {
    std::string v = req.Query(key);
    if (!v.empty() && !req.HasQuery(key)) __builtin_trap();
  }

  std::string clean = api::CleanPath(req.path);
  if (api::CleanPath(clean) != clean || clean.empty() || clean.front() != '/') __builtin_trap();
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    base::Request r = base::NewRequest(method, target);
    base::ResponseRecorder w;
    routes().ServeHTTP(w, r);
    (void)routes().Match(r);
  }

  auto path = base::PathUnescape(base::PathEscape(target));
  auto query = base::QueryUnescape(base::QueryEscape(target));
  if (!path.ok() || *path != target || !query.ok() || *query != target) __builtin_trap();
  (void)base::PathUnescape(target);
  (void)base::QueryUnescape(target);
  base::Request encoded = base::NewRequest("GET", "/x?" + base::EncodeQuery({{"k", {std::string(target)}}}));
  if (encoded.Query("k") != target) __builtin_trap();
  return 0;
}
