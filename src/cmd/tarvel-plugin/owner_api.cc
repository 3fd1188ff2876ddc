/*
 * Implements the hub request and the printing helpers that the owner commands share. Api checks
 * for $TARVEL_TOKEN first and then checks the address with CheckHubAddress, so a call with neither
 * set reports the missing token. For each call it builds a new HTTP client with a 180-second
 * timeout and joins the trimmed address with the route. PrintJSON and CompactJSON both encode
 * through base::JsonWriter and differ only in the writer options: the tool style for printing, and
 * zero indentation for request bodies.
 */
#include "cmd/tarvel-plugin/owner_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/http_client.h"
#include "base/text.h"

namespace tarvel::cmd {

using base::Json;

namespace {

constexpr auto kOwnerTimeout = std::chrono::seconds(180);

}  // namespace

base::Status CheckHubAddress(std::string_view base_url) {
  if (base_url.empty()) return base::Error(std::string(kNoHubAddress));
  const std::string lower = base::ToLower(base_url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return base::Error(fmt::format("your Tarvel's address {} does not start with http:// or https://: give it "
                                   "with --url https://your-tarvel or set TARVEL_URL",
                                   base::Quote(base_url)));
  return base::Ok();
}

ApiReply Api(std::string_view base_url, std::string_view method, std::string_view route,
             std::string_view body, std::string_view content_type) {
  const char* token = std::getenv("TARVEL_TOKEN");
  // An unset variable and an empty one are treated alike, and no address is looked at before this
  // passes.
  if (token == nullptr || *token == '\0')
    return {"", base::Error(
                    "set TARVEL_TOKEN to an admin developer token of your Tarvel (Settings → Developer)")};

  if (base::Status address = CheckHubAddress(base_url); !address.ok()) return {"", std::move(address)};
  std::string_view base = base_url;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);

  base::HttpClientOptions options;
  options.timeout = kOwnerTimeout;
  base::HttpClientPtr client = base::NewHttpClient(options);

  base::HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(route);
  req.body = std::string(body);
  req.headers.Set("Authorization", std::string("Bearer ") + token);
  req.headers.Set("Content-Type", content_type);

  auto resp = client->Do(base::Context::Background(), req);
  if (!resp.ok()) return {"", resp.error()};
  // Any status below 300 succeeds; from 300 up the body is returned alongside the error, so a
  // caller such as install-local can read a structured reason out of it.
  if (resp->status < 300) return {resp->body, base::Ok()};
  return {resp->body, base::Error(fmt::format("Tarvel answered {}: {}", resp->status, resp->body))};
}

void PrintJSON(std::string_view body) {
  auto parsed = base::ParseJson(body);
  // A body that is not JSON is echoed unchanged with a line end, so plain-text replies still reach
  // the user.
  if (!parsed.ok()) {
    std::cout << body << "\n";
    return;
  }
  base::JsonWriter w(base::kJsonTool);
  w.Value(*parsed, base::JsonStyle::kGeneric);
  auto text = w.Finish();
  // If re-encoding fails, the raw body and a line end are printed instead; the encoded text itself
  // is written with no line end added here.
  std::cout << (text.ok() ? *text : std::string(body) + "\n");
}

std::string CompactJSON(const Json& v) {
  base::JsonWriter w(base::JsonWriteOptions{0, true, false});
  w.Value(v, base::JsonStyle::kGeneric);
  auto text = w.Finish();
  // A value the writer cannot encode comes back as the text "null".
  return text.ok() ? *text : "null";
}

}  // namespace tarvel::cmd
