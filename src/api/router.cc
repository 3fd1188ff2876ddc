/*
 * Parses route patterns into segment lists, refuses a new pattern whose requests are the same as
 * an existing one's or partly overlap them, and serves each request with the most specific route
 * that matches it. Handle parses with ParsePattern, compares the new route with every stored one
 * through Route::Compare, and files it in a trie keyed by its leading literal segments. ServeHTTP
 * first redirects unclean paths, then find gathers candidates from the trie nodes along the split
 * path, filters them with PathMatches and MethodMatches, and keeps the most specific. Wildcard
 * values are filled only after a winner is chosen, and the winner's handler runs through
 * ResponseWriter::Proceed.
 */
#include "api/router.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace tarvel::api {

namespace {

using base::Error;

// One segment of a pattern: a literal, a single wildcard, a multi wildcard (the rest of
// the path), or the end marker "/" that {$} and trailing slashes produce.
struct Segment {
  // kEnd carries the text "/" and is only ever the last segment; a kMulti with empty text is the
  // unnamed subtree that a trailing slash produces, and it records no value.
  enum Kind { kLiteral, kWild, kMulti, kEnd } kind = kLiteral;
  std::string text;  // literal text or wildcard name
};

// How the requests of the left route relate to the right's: kMoreGeneral means the left matches a
// strict superset, kOverlaps means each matches some requests the other does not while some are
// shared.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kOverlaps, kDisjoint };

// Swaps the direction of a one-sided relation; equal, overlapping and disjoint read the same from
// either side.
Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Folds the relation of the next component into the running result: disjoint absorbs everything,
// and opposite directions give overlap. Example: for GET /a/{x}/b against GET /a/c/{y}, "a" gives
// kEquivalent, {x} against c gives kMoreGeneral, b against {y} gives kMoreSpecific, and
// Combine(kMoreGeneral, kMoreSpecific) is kOverlaps.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  // Reached only for a value outside the enumerators.
  return Rel::kDisjoint;
}

// The multi wildcard is tested first because it covers every other kind, the end marker included;
// a single wildcard covers any literal but never the end marker, since kEnd stands for the
// trailing slash and not a segment, so {x} against {$} is disjoint.
Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Segment::kMulti && b.kind == Segment::kMulti) return Rel::kEquivalent;
  if (a.kind == Segment::kMulti) return Rel::kMoreGeneral;
  if (b.kind == Segment::kMulti) return Rel::kMoreSpecific;
  if (a.kind == Segment::kWild && b.kind == Segment::kWild) return Rel::kEquivalent;
  if (a.kind == Segment::kWild) return b.kind == Segment::kEnd ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.kind == Segment::kWild) return a.kind == Segment::kEnd ? Rel::kDisjoint : Rel::kMoreSpecific;
  if (a.kind != b.kind) return Rel::kDisjoint;
  return a.text == b.text ? Rel::kEquivalent : Rel::kDisjoint;
}

// The -1 for a non-hex digit lets Unescape leave a malformed escape as literal text.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%XX" to one byte and copies a "%" that is not followed by two hex digits as it is;
// "lamp%201" becomes "lamp 1".
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A request path split for matching: decoded segments, and a final "/" as the end marker.
struct PathSegs {
  std::vector<std::string> segs;
  bool trailing = false;  // path ends in "/" (the end marker follows segs)
};

// Drops the leading character and splits the rest on "/". "/files/dir/" gives {files, dir} with
// trailing set, "/a//b" gives {a, "", b}, and "" or "/" give no segments with trailing set.
PathSegs SplitPath(std::string_view raw) {
  PathSegs p;
  if (raw.empty() || raw == "/") {
    p.trailing = true;
    return p;
  }
  std::string_view rest = raw.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Decode each segment on its own so that an escaped "/" stays inside it.
    p.segs.push_back(Unescape(seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    // A slash at the very end sets the flag instead of adding an empty segment, so "/a/" and "/a"
    // differ only in trailing.
    if (rest.empty()) {
      p.trailing = true;
      break;
    }
  }
  return p;
}

// Accepts only the token characters allowed in an HTTP method name: letters, digits and the listed
// punctuation; an empty method is refused.
bool IsMethodToken(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '+' || c == '\'' || c == '#' ||
          c == '$' || c == '%' || c == '&' || c == '^' || c == '`' || c == '|'))
      return false;
  return true;
}

// A wildcard name starts with a letter, an underscore or any byte from 0x80 up, so every non-ASCII
// byte passes; digits are allowed after the first character.
bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (static_cast<unsigned char>(c) >= 0x80) || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// One parsed pattern with its handler and run options; order is the registration index, which find
// uses to list candidates in table order.
struct Router::Route {
  std::size_t order = 0;  // place in the table
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Segment> segs;
  base::Handler handler;
  RouteOptions run;

  // Only a route ending in a rest wildcard or a trailing slash can match paths with more segments
  // than it has, so this decides whether two routes of different lengths can overlap.
  bool lastMulti() const { return !segs.empty() && segs.back().kind == Segment::kMulti; }

  // An empty method covers every method, and GET covers HEAD because MethodMatches lets GET answer
  // HEAD; any other two different methods share no request.
  Rel CompareMethods(const Route& o) const {
    if (method == o.method) return Rel::kEquivalent;
    if (method.empty()) return Rel::kMoreGeneral;
    if (o.method.empty()) return Rel::kMoreSpecific;
    if (method == "GET" && o.method == "HEAD") return Rel::kMoreGeneral;
    if (method == "HEAD" && o.method == "GET") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }

  Rel ComparePaths(const Route& o) const {
    // Routes of different lengths can share a request only when one of them ends in a multi
    // wildcard.
    if (segs.size() != o.segs.size() && !lastMulti() && !o.lastMulti()) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    std::size_t i = 0;
    for (; i < segs.size() && i < o.segs.size(); ++i) {
      rel = Combine(rel, CompareSegments(segs[i], o.segs[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    // When one list runs out first, the longer route's extra segments fall under the shorter
    // route's final multi. Example: "/api/" is {api, multi}; against "/api/v1/home" the multi
    // beats v1, giving kMoreGeneral, and the leftover "home" keeps it kMoreGeneral.
    if (i == segs.size() && i == o.segs.size()) return rel;
    if (segs.size() < o.segs.size() && lastMulti()) return Combine(rel, Rel::kMoreGeneral);
    if (o.segs.size() < segs.size() && o.lastMulti()) return Combine(rel, Rel::kMoreSpecific);
    return Rel::kDisjoint;
  }

  // A disjoint method settles it; otherwise the two relations fold together. Example: "/a" against
  // "GET /{x}" has a more general method and a more specific path, which gives kOverlaps, a
  // conflict.
  Rel Compare(const Route& o) const {
    Rel m = CompareMethods(o);
    if (m == Rel::kDisjoint) return m;
    return Combine(m, ComparePaths(o));
  }

  // An empty method takes every request, and a GET route also takes HEAD.
  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches the path; on success fills values (when given) with the wildcard values.
  bool PathMatches(const PathSegs& p, std::map<std::string, std::string, std::less<>>* values) const {
    std::size_t n = p.segs.size();
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const Segment& s = segs[i];
      // A multi needs segments left or a path ending in "/", so "/files" does not match
      // "/files/{path...}". The value rejoins the decoded segments with "/" and keeps the final
      // "/": "/files/dir/" gives "dir/", and "/files/" gives "".
      if (s.kind == Segment::kMulti) {
        if (i >= n && !p.trailing) return false;
        if (values && !s.text.empty()) {
          std::string rest;
          for (std::size_t j = i; j < n; ++j) {
            if (j > i) rest += '/';
            rest += p.segs[j];
          }
          if (p.trailing && i < n) rest += '/';
          (*values)[s.text] = rest;
        }
        return true;
      }
      // The end marker matches only when every path segment is used and the path ends in "/":
      // "/exact/" matches "/exact/{$}", and "/exact/more" does not.
      if (s.kind == Segment::kEnd) return i == n && p.trailing && i + 1 == segs.size();
      if (i >= n) return false;
      if (s.kind == Segment::kLiteral && s.text != p.segs[i]) return false;
      if (s.kind == Segment::kWild && values) (*values)[s.text] = p.segs[i];
    }
    // Without a multi or end marker, the pattern must use up every segment and the path must not
    // end in "/", so "GET /x" does not match "/x/".
    return segs.size() == n && !p.trailing;
  }
};

// A node of the index: the routes whose leading literal segments end here, in table
// order, and the nodes one literal segment further.
struct Router::Node {
  std::vector<const Route*> here;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> next;
};

// The root always exists in a new table, so find and Handle have a node to start from.
Router::Router() : index_(std::make_unique<Node>()) {}
Router::~Router() = default;
// A table that has been moved from is left with a null index_, which Handle rebuilds and find
// treats as empty.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// Text before the first blank or tab is the method, and the rest must start with "/". Literals are
// stored decoded, wildcards must fill a whole segment, and a trailing "/" or a bare "/" adds an
// unnamed multi. Example: "GET /static/" gives method GET and segments {static, multi ""}.
base::Result<std::unique_ptr<Router::Route>> ParsePattern(std::string_view pattern) {
  auto bad = [&](std::string_view why) {
    return Error::Code("bad_pattern", fmt::format("parsing \"{}\": {}", pattern, why));
  };
  auto r = std::make_unique<Router::Route>();
  r->pattern = std::string(pattern);
  std::string_view rest = pattern;
  std::size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    r->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // The method is checked only after the blanks that follow it are skipped, so "GET  /a" is
    // accepted.
    if (!IsMethodToken(r->method)) return bad("bad method");
  }
  if (rest.empty() || rest.front() != '/') return bad("host/path missing /");
  std::set<std::string, std::less<>> names;
  rest.remove_prefix(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // A segment can be empty only at the end, so "/a//b" is refused.
    if (seg.empty() && !last) return bad("empty segment");
    if (!seg.empty() && seg.front() == '{') {
      if (seg.back() != '}' || seg.find('{', 1) != std::string_view::npos)
        return bad("bad wildcard segment (must be entire segment)");
      std::string_view name = seg.substr(1, seg.size() - 2);
      // "{$}" must be last, so the parse ends as soon as it is seen.
      if (name == "$") {
        if (!last) return bad("{$} not at end");
        r->segs.push_back({Segment::kEnd, "/"});
        return r;
      }
      // The size test needs at least one character before "...", so "{...}" keeps "..." as its
      // name and IsIdent refuses it.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (multi && !last) return bad("{...} wildcard not at end");
      if (!IsIdent(name)) return bad(fmt::format("bad wildcard name \"{}\"", name));
      // Values are stored by name, so a repeated name would let one segment overwrite the other's
      // value.
      if (!names.insert(std::string(name)).second)
        return bad(fmt::format("duplicate wildcard name \"{}\"", name));
      r->segs.push_back({multi ? Segment::kMulti : Segment::kWild, std::string(name)});
    } else if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
      return bad("bad wildcard segment (must be entire segment)");
    } else if (!seg.empty()) {
      // Literals are decoded so that they compare equal to request segments, which SplitPath also
      // decodes.
      r->segs.push_back({Segment::kLiteral, Unescape(seg)});
    }
    if (last) {
      if (seg.empty()) r->segs.push_back({Segment::kMulti, ""});  // trailing "/": a subtree
      break;
    }
    rest = rest.substr(slash + 1);
    // Nothing after the slash means the pattern ended in "/", which makes it a subtree.
    if (rest.empty()) r->segs.push_back({Segment::kMulti, ""});
  }
  if (r->segs.empty()) r->segs.push_back({Segment::kMulti, ""});  // "/" itself
  return r;
}

// Called only for kEquivalent and kOverlaps, the two relations that Handle refuses.
std::string DescribeRel(Rel rel, const std::string& p1, const std::string& p2) {
  if (rel == Rel::kEquivalent) return fmt::format("{} matches the same requests as {}", p1, p2);
  return fmt::format("neither {} nor {} is more specific, but some requests match both", p1, p2);
}

}  // namespace

void Router::Handle(std::string_view pattern, base::Handler handler, RouteOptions options) {
  auto parsed = ParsePattern(pattern);
  if (!parsed.ok()) {
    // Only the first problem is kept; later failures are still skipped but not reported.
    if (err_.ok()) err_ = parsed.error();
    return;
  }
  if (!handler) {
    if (err_.ok()) err_ = Error::Code("bad_pattern", fmt::format("pattern \"{}\": nil handler", pattern));
    return;
  }
  std::unique_ptr<Route> r = std::move(parsed).value();
  // Each new route is compared with all the stored ones. More general, more specific and disjoint
  // routes can coexist because find can rank them; equal or overlapping ones could not be ranked.
  for (const auto& old : routes_) {
    Rel rel = r->Compare(*old);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      if (err_.ok())
        err_ = Error::Code("route_conflict",
                           fmt::format("pattern \"{}\" conflicts with pattern \"{}\": {}", r->pattern,
                                       old->pattern, DescribeRel(rel, r->pattern, old->pattern)));
      return;
    }
  }
  r->handler = std::move(handler);
  r->run = options;
  r->order = routes_.size();
  if (!index_) index_ = std::make_unique<Node>();  // a table moved from starts again
  Node* node = index_.get();
  // The route is filed at the node for its longest literal prefix. "GET /api/v1/devices/{id}" sits
  // under api, v1, devices, so only paths that begin with those segments see it.
  for (const Segment& seg : r->segs) {
    if (seg.kind != Segment::kLiteral) break;
    std::unique_ptr<Node>& child = node->next[seg.text];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->here.push_back(r.get());
  routes_.push_back(std::move(r));
}

base::Status Router::Err() const { return err_; }

std::size_t Router::size() const { return routes_.size(); }

// A request path split once for matching.
struct Router::Path {
  PathSegs segs;
};

const Router::Route* Router::find(const base::Request& req, const Path& path, std::vector<std::string>* allowed) const {
  const PathSegs& p = path.segs;
  // The candidates: the routes of every node along the path's own segments.
  std::vector<const Route*> candidates;
  const Node* node = index_.get();
  if (!node) return nullptr;
  // Collects the routes of the root and of each node reached by following the path's segments, and
  // stops when the path runs out or a segment has no child.
  for (std::size_t i = 0;; ++i) {
    candidates.insert(candidates.end(), node->here.begin(), node->here.end());
    if (i == p.segs.size()) break;
    auto it = node->next.find(p.segs[i]);
    if (it == node->next.end()) break;
    node = it->second.get();
  }
  // The trie yields routes by depth, so sorting restores registration order for the scan below.
  std::sort(candidates.begin(), candidates.end(),
            [](const Route* a, const Route* b) { return a->order < b->order; });
  const Route* best = nullptr;
  for (const Route* r : candidates) {
    if (!r->PathMatches(p, nullptr)) continue;
    // Routes that match the path but not the method supply the Allow list; a route with an empty
    // method would have matched, so it adds nothing, and GET also adds HEAD.
    if (!r->MethodMatches(req.method)) {
      if (allowed) {
        if (r->method.empty()) continue;
        allowed->push_back(r->method);
        if (r->method == "GET") allowed->push_back("HEAD");
      }
      continue;
    }
    // Conflicting routes were refused at registration, so any two routes that both match this
    // request are ranked one above the other, and keeping the strictly more specific one finds the
    // top route.
    if (!best || r->Compare(*best) == Rel::kMoreSpecific) best = r;
  }
  return best;
}

std::string Router::Match(const base::Request& req) const {
  // The raw path is used when present so that an escaped "/" stays inside its segment; Match does
  // no cleaning and no redirect.
  const Route* r = find(req, Path{SplitPath(req.raw_path.empty() ? req.path : req.raw_path)}, nullptr);
  return r ? r->pattern : "";
}

void Router::ServeAsSent(std::string_view prefix) { asSent_.emplace_back(prefix); }

// Resolves "." and "..", drops empty segments and ignores ".." at the root. Example: "/a/./b/../c"
// gives "/a/c", "/../.." gives "/", and "a/b" gains its leading slash to give "/a/b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string clean;
  for (auto seg : out) {
    clean += '/';
    clean += seg;
  }
  // A path ending in "/." or "/..", or one that is just "." or "..", names a directory, so it
  // keeps a final slash like one ending in "/": "/a/b/.." gives "/a/".
  bool trailing = path.back() == '/' ||
                  (path.size() >= 2 && path.substr(path.size() - 2) == "/.") ||
                  (path.size() >= 3 && path.substr(path.size() - 3) == "/..") || path == "." || path == "..";
  // An empty result returns before the slash is added, so "/a/.." gives "/" and not "//".
  if (clean.empty()) return "/";
  if (trailing) clean += '/';
  return clean;
}

namespace {

// A path CleanPath leaves as it is: it begins with "/" and has no empty, "." or ".."
// segment (a final "/" is allowed).
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment is allowed only after a final "/", which gives "/a/" but not "/a//b".
    if (seg == "." || seg == ".." || (seg.empty() && slash != std::string_view::npos)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Sends a 301 that keeps the query string; GET and HEAD get an HTML content type, and only GET
// gets the short body.
void Redirect(base::ResponseWriter& w, const base::Request& req, const std::string& path) {
  std::string loc = path;
  if (!req.raw_query.empty()) loc += "?" + req.raw_query;
  w.header().Set("Location", loc);
  if (req.method == "GET" || req.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (req.method == "GET") (void)w.Write("<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
  } else {
    w.WriteHeader(301);
  }
}

// The nosniff header keeps the plain-text error body from being treated as another type.
void PlainError(base::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
  (void)w.Write("\n");
}

}  // namespace

void Router::ServeHTTP(base::ResponseWriter& w, base::Request& req) const {
  // A CONNECT request is never cleaned or redirected.
  if (req.method != "CONNECT") {
    const std::string& raw = req.raw_path.empty() ? req.path : req.raw_path;
    // The prefix is matched against the escaped path as it was sent, so "/raw/" covers "/raw//a"
    // but not "//raw/a".
    bool asSent = std::any_of(asSent_.begin(), asSent_.end(),
                              [&](const std::string& prefix) { return raw.starts_with(prefix); });
    // IsClean is a quick test that skips building the cleaned path for the common clean request.
    if (!asSent && !IsClean(raw)) {
      std::string clean = CleanPath(raw);
      if (clean != raw) {
        Redirect(w, req, clean);
        return;
      }
    }
  }
  Path path{SplitPath(req.raw_path.empty() ? req.path : req.raw_path)};
  std::vector<std::string> allowed;
  const Route* r = find(req, path, &allowed);
  if (!r) {
    // "/tree" is served by "/tree/" when that subtree takes it.
    std::string raw = req.raw_path.empty() ? req.path : req.raw_path;
    // Retries with "/" added and redirects only when the winner is a subtree route, so "/tree"
    // goes to "/tree/" while a "/{$}" route never causes a redirect.
    if (raw.back() != '/') {
      base::Request probe = req;
      probe.raw_path = raw + "/";
      probe.path = req.path + "/";
      if (const Route* sub = find(probe, Path{SplitPath(probe.raw_path)}, nullptr); sub && sub->lastMulti()) {
        Redirect(w, req, raw + "/");
        return;
      }
    }
    // A 405 is sent only when some route matched the path under other methods; sorting and
    // removing duplicates turns DELETE /x against "GET /x" into "GET, HEAD".
    if (!allowed.empty()) {
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string list;
      for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
      w.header().Set("Allow", list);
      PlainError(w, 405, "Method Not Allowed");
      return;
    }
    PlainError(w, 404, "404 page not found");
    return;
  }
  // Values are cleared first so that none are left from an earlier match; the result of
  // PathMatches is ignored because find already proved the match.
  req.path_values.clear();
  r->PathMatches(path.segs, &req.path_values);
  // A guard decides before the body is read; the rest runs as the route asks.
  if (const auto* g = r->handler.target<base::GuardedHandler>()) {
    if (!g->check(w, req)) return;
    w.Proceed(req, r->run, g->next);
    return;
  }
  w.Proceed(req, r->run, r->handler);
}

}  // namespace tarvel::api
