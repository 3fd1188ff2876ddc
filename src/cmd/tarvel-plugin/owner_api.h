// The owner's side of the hub's HTTP API: one request operation that every owner command
// sends through, and the printing helpers their replies share.
//
// Api sends one request to the hub with the administrator developer token of
// $TARVEL_TOKEN as a bearer token. The token goes along on redirects only to the same host
// (or its subdomains) and never from https to plain http. A status of 300 or more is an
// error "Tarvel answered <status>: <body>" and the body is handed back as well, since some
// commands read a better message out of it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::cmd {

// What the hub answered: the reply body (empty after a transport failure) and whether
// the exchange succeeded.
struct ApiReply {
  std::string body;
  base::Status status;
};

// What an owner command says when it has no hub address.
inline constexpr std::string_view kNoHubAddress =
    "give your Tarvel's address with --url https://your-tarvel or set TARVEL_URL";

// An error in plain words for a hub address that is empty or not an http(s) address.
base::Status CheckHubAddress(std::string_view base_url);

// One request to the hub at base_url (one trailing "/" removed) + route. Without a token
// nothing is sent and the error is the one that asks for $TARVEL_TOKEN; then an address
// that CheckHubAddress refuses sends nothing either.
ApiReply Api(std::string_view base_url, std::string_view method, std::string_view route,
             std::string_view body, std::string_view content_type);

// Writes a reply to standard output: re-encoded with two-space indentation, sorted
// members and HTML-safe strings when it is JSON, as it is otherwise; a line break after.
void PrintJSON(std::string_view body);

// The %v text of a value read from a reply (base/json.h).
using base::FormatV;

// Compact JSON with sorted members and HTML-safe strings, as request bodies are written.
std::string CompactJSON(const base::Json& v);

}  // namespace tarvel::cmd
