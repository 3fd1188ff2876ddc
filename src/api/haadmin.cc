/*
 * Routes Home Assistant calls through the server's one client: commands under their own limit,
 * service calls with no target, and the configuration check. Service calls go to serviceHook first
 * when one is set, and every path fails as not connected without a client.
 */
#include "api/haadmin.h"

#include "api/guard.h"
#include "api/server.h"
#include "ha/client.h"

namespace tarvel::api {

base::Result<base::Json> haCommand(Server& s, const base::Context& ctx, base::Json command,
                                   std::chrono::seconds limit) {
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  // The limit is derived from the caller's context and released right after the command returns.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, limit);
  base::Result<base::Json> got = s.ha->Command(limited, std::move(command));
  cancel();
  return got;
}

base::Status haService(Server& s, const base::Context& ctx, std::string_view domain, std::string_view service) {
  return haServiceData(s, ctx, domain, service, base::Json());
}

base::Status haServiceData(Server& s, const base::Context& ctx, std::string_view domain, std::string_view service,
                           const base::Json& data) {
  // The hook wins even when a client exists. It gets an empty target, and null data is replaced
  // with an empty object for it, while the client receives data as given.
  if (s.serviceHook) return s.serviceHook(ctx, domain, service, {}, data.is_null() ? base::Json::Object() : data);
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  return s.ha->CallServiceData(ctx, domain, service, data);
}

base::Result<ConfigCheck> haCheckConfig(Server& s, const base::Context& ctx) {
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  base::Json out;
  // The POST has no body. result is taken only when it is a string, errors and warnings are copied
  // whatever their JSON type, and missing keys leave the defaults.
  RETURN_IF_ERROR(s.ha->REST(ctx, "POST", "/api/config/core/check_config", nullptr, &out));
  ConfigCheck c;
  if (const base::Json* r = out.Find("result"); r != nullptr && r->is_string()) c.result = r->string_value();
  if (const base::Json* e = out.Find("errors")) c.errors = *e;
  if (const base::Json* w = out.Find("warnings")) c.warnings = *w;
  return c;
}

}  // namespace tarvel::api
