/*
 * Tests the route table through its public calls: Match to see which pattern wins, ServeHTTP with
 * a recorder for wildcard values, redirects, 404 and 405, Err for the text of registration errors,
 * and CleanPath directly. Table registers patterns in the order given, with handlers that write
 * their own pattern, so a 200 body names the route that served it.
 */
#include "api/router.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

// Registers each pattern with a handler that answers its own pattern text.
Router Table(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns)
    r.Handle(p, [p](base::ResponseWriter& w, base::Request&) { (void)w.Write(p); });
  return r;
}

// The cases cover a literal beating a wildcard, a method beating a bare path, HEAD served by GET,
// fallback to the "/api/" subtree, and {$}. "/api/v1/devices/lamp/extra" falls to "/api/" because
// {id} must be the last segment, and "/exact/more" matches nothing because {$} allows no further
// segment.
TEST(Router, MostSpecificPatternWinsWhateverTheOrder) {
  std::vector<std::string> patterns = {
      "GET /api/v1/devices/{id}", "GET /api/v1/devices/latency", "/api/", "/api/v1/home",
      "GET /api/v1/home",         "POST /api/v1/devices/{id}/actions", "GET /files/{path...}",
      "GET /static/",             "GET /exact/{$}",
  };
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/api/v1/devices/latency", "GET /api/v1/devices/latency"},
      {"GET", "/api/v1/devices/lamp", "GET /api/v1/devices/{id}"},
      {"HEAD", "/api/v1/devices/lamp", "GET /api/v1/devices/{id}"},
      {"POST", "/api/v1/devices/lamp/actions", "POST /api/v1/devices/{id}/actions"},
      {"GET", "/api/v1/home", "GET /api/v1/home"},
      {"PUT", "/api/v1/home", "/api/v1/home"},
      {"DELETE", "/api/v1/devices/lamp", "/api/"},
      {"GET", "/api/v1/nothing", "/api/"},
      {"GET", "/api/v1/devices/lamp/extra", "/api/"},
      {"GET", "/files/a/b%2Fc/d", "GET /files/{path...}"},
      {"GET", "/static/css/app.css", "GET /static/"},
      {"GET", "/static/", "GET /static/"},
      {"GET", "/exact/", "GET /exact/{$}"},
      {"GET", "/exact/more", ""},
      {"GET", "/elsewhere", ""},
  };
  // Both orders of registration give the same answers.
  for (bool reversed : {false, true}) {
    std::vector<std::string> order = patterns;
    // The reversed pass shows that the winner does not depend on the order of registration.
    if (reversed) std::reverse(order.begin(), order.end());
    Router r = Table(order);
    ASSERT_TRUE(r.Err().ok()) << r.Err().error().message();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      base::Request req = base::NewRequest(c.method, c.target);
      EXPECT_EQ(r.Match(req), c.want);
    }
  }
}

// The values come out decoded ("lamp%201" becomes "lamp 1"), the rest wildcard keeps a final "/",
// and "/files/" gives an empty rest.
TEST(Router, WildcardValues) {
  Router r;
  std::string got;
  r.Handle("GET /rooms/{id}/devices/{dev}", [&](base::ResponseWriter&, base::Request& req) {
    got = req.PathValue("id") + "|" + req.PathValue("dev");
  });
  r.Handle("GET /files/{path...}", [&](base::ResponseWriter&, base::Request& req) { got = req.PathValue("path"); });
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/rooms/kitchen/devices/lamp%201", "kitchen|lamp 1"},
      {"/files/a/b/c.txt", "a/b/c.txt"},
      {"/files/dir/", "dir/"},
      {"/files/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Resetting before each request keeps a value from an earlier case from passing a case whose
    // handler never ran.
    got = "unset";
    base::ResponseRecorder w;
    base::Request req = base::NewRequest("GET", c.target);
    r.ServeHTTP(w, req);
    EXPECT_EQ(got, c.want);
  }
}

// The message names the newly refused pattern first and the stored one second. "/api/" and
// "/api/{rest...}" are the same requests, since naming the subtree changes nothing; the last case
// shows GET, HEAD, POST and a bare "/a" can live together because each pair is ranked or disjoint.
TEST(Router, ConflictsAndBadPatternsAreRefusedNamingBoth) {
  struct Case {
    std::vector<std::string> patterns;
    std::string error;
  } cases[] = {
      {{"GET /a/{x}", "GET /a/{y}"},
       "pattern \"GET /a/{y}\" conflicts with pattern \"GET /a/{x}\": GET /a/{y} matches the same requests as GET /a/{x}"},
      {{"GET /a/{x}/b", "GET /a/c/{y}"},
       "pattern \"GET /a/c/{y}\" conflicts with pattern \"GET /a/{x}/b\": neither GET /a/c/{y} nor GET /a/{x}/b is "
       "more specific, but some requests match both"},
      {{"GET /{x}", "/a"}, "pattern \"/a\" conflicts with pattern \"GET /{x}\": neither /a nor GET /{x} is more "
                          "specific, but some requests match both"},
      {{"/api/"}, ""},
      {{"/api/", "/api/{rest...}"}, "pattern \"/api/{rest...}\" conflicts with pattern \"/api/\": /api/{rest...} "
                                     "matches the same requests as /api/"},
      {{"GET /a/{x...}/b"}, "parsing \"GET /a/{x...}/b\": {...} wildcard not at end"},
      {{"GET /a/{x}/{x}"}, "parsing \"GET /a/{x}/{x}\": duplicate wildcard name \"x\""},
      {{"GET a"}, "parsing \"GET a\": host/path missing /"},
      {{"GET /a{x}"}, "parsing \"GET /a{x}\": bad wildcard segment (must be entire segment)"},
      {{"GET /a", "HEAD /a", "POST /a", "/a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.back());
    Router r = Table(c.patterns);
    EXPECT_EQ(r.Err().ok() ? "" : r.Err().error().message(), c.error);
  }
}

// The cases show that "/tree" moves to its subtree, cleaning keeps the query, 405 lists GET with
// HEAD, and a path that no route takes gets 404.
TEST(Router, RedirectsAndPlainErrors) {
  Router r = Table({"GET /tree/", "POST /only-post", "GET /x"});
  struct Case {
    std::string method, target;
    int status;
    std::string location, allow;
  } cases[] = {
      {"GET", "/tree", 301, "/tree/", ""},
      {"GET", "/a/../x?q=1", 301, "/x?q=1", ""},
      {"GET", "//x", 301, "/x", ""},
      {"GET", "/only-post", 405, "", "POST"},
      {"DELETE", "/x", 405, "", "GET, HEAD"},
      {"GET", "/missing", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::ResponseRecorder w;
    base::Request req = base::NewRequest(c.method, c.target);
    r.ServeHTTP(w, req);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.sent_header().Get("Location"), c.location);
    EXPECT_EQ(w.sent_header().Get("Allow"), c.allow);
  }
}

// Below a ServeAsSent prefix an unclean path reaches its route as it was sent; elsewhere
// it is still redirected.
TEST(Router, ServeAsSentKeepsUncleanPaths) {
  // "//raw/a" is still redirected because the sent path starts with "//", not with the prefix
  // "/raw/".
  Router r = Table({"/raw/", "GET /x"});
  r.ServeAsSent("/raw/");
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/raw//a", 200, "/raw/"},
      {"/raw/a/../../x", 200, "/raw/"},
      {"/raw/./a", 200, "/raw/"},
      {"/other/../x", 301, ""},
      {"//raw/a", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    base::ResponseRecorder w;
    base::Request req = base::NewRequest("GET", c.target);
    r.ServeHTTP(w, req);
    EXPECT_EQ(w.code(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

// The cases show a leading slash added, slashes folded, ".." stopping at the root, and a final "/"
// kept.
TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "/"},         {"/", "/"},       {"//a//b", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/a/b/", "/a/b/"}, {"/../..", "/"}, {"a/b", "/a/b"},   {"/a/..", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvel::api
