// The hub's route table. A route is a pattern and a handler; a pattern is an optional
// method, a blank and a path ("GET /api/v1/devices/{id}"), or a bare path that matches
// every method. Path segments in braces are wildcards: "{id}" takes one segment,
// "{path...}" the rest of the path; "{$}" at the end matches only the exact path. A path
// that ends in "/" matches everything below it. "GET" also matches HEAD.
//
// When several routes match a request, the most specific wins whatever the order of
// registration: a literal segment beats a wildcard in the same place, and a pattern with
// a method beats the same path without one. Two patterns that match the same requests
// with equal precedence are refused: Handle records the conflict and Err reports it,
// naming both patterns. Malformed patterns are reported the same way.
//
// Requests whose path is not clean ("//a", "/a/../b") are redirected to the clean path
// (except below the prefixes given to ServeAsSent), and a path without its final "/" is redirected to the subtree that takes it. A request
// that no route takes gets a plain-text 404; one whose path matches only under other
// methods gets 405 with an "Allow" header.
//
// Where a route runs. ServeHTTP itself (matching, redirects, the plain 404 and 405) runs
// wherever it is called, on the network thread for requests from the network. The
// route's handler then runs through ResponseWriter::Proceed with the route's options:
// by default on a worker thread once up to 64 KiB of the body has been read; a route
// whose handler is short and never blocks (replies built from memory, upgrades to
// streams) says so with `.blocking = false`, and a route that takes larger bodies sets
// its `body_limit`. A guarded handler (base::Guarded, which Server::need makes) has its
// check run first, before any of the body is read; a refused request's body never is.
//
// Build the table on one thread, then serve from any number at once: ServeHTTP only
// reads. A handler reads its wildcard values with Request::PathValue.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/result.h"

namespace tarvel::api {

// How a route's handler runs (see above).
using RouteOptions = base::ProceedOptions;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers handler for pattern. A malformed or conflicting pattern is not added; the
  // first such problem is kept for Err.
  void Handle(std::string_view pattern, base::Handler handler, RouteOptions options = {});
  // Requests whose escaped path begins with prefix are matched as sent, without the
  // redirect to the clean path: for routes that check their paths themselves.
  void ServeAsSent(std::string_view prefix);
  // The first registration problem, or OK.
  base::Status Err() const;
  // The number of routes in the table.
  std::size_t size() const;

  // Serves one request with the most specific matching route.
  void ServeHTTP(base::ResponseWriter& w, base::Request& req) const;

  // The pattern text of the route that would serve req, or "" when none would.
  std::string Match(const base::Request& req) const;

  struct Route;

 private:
  struct Path;
  struct Node;
  const Route* find(const base::Request& req, const Path& path, std::vector<std::string>* allowed) const;

  std::vector<std::unique_ptr<Route>> routes_;
  // The routes by their leading literal segments, so that a request only looks at the
  // routes along its own path.
  std::unique_ptr<Node> index_;
  std::vector<std::string> asSent_;  // prefixes of ServeAsSent
  base::Status err_;
};

// The path with "." and ".." resolved, repeated slashes folded and a leading "/"; a
// final "/" is kept.
std::string CleanPath(std::string_view path);

}  // namespace tarvel::api
