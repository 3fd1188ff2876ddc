/*
 * Turns one Range header into a start and length and streams the chosen bytes of a body through
 * the caller's reader. writeRanged calls pickRange only when ranges is true, sets the status and
 * range headers from its answer, then pulls the part in pieces until the length is reached.
 */
#include "api/ranged.h"

#include <algorithm>

namespace tarvel::api {

namespace {

// Largest piece requested from the reader in one call.
constexpr std::int64_t kPiece = 64 * 1024;

// A decimal number of 1 to 18 digits.
bool number(std::string_view s, std::int64_t& out) {
  // At most 18 digits keeps out * 10 + digit within int64, whose maximum has 19 digits.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

RangeAnswer pickRange(std::string_view header, std::int64_t size, ByteRange& part) {
  constexpr std::string_view kUnit = "bytes=";
  // Another unit, a list of ranges, or an empty body gives the whole body, never 416.
  if (!header.starts_with(kUnit) || header.find(',') != std::string_view::npos || size <= 0)
    return RangeAnswer::kWhole;
  std::string_view spec = header.substr(kUnit.size());
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::kWhole;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::int64_t start = 0, end = size - 1;
  if (a.empty()) {
    std::int64_t n = 0;
    if (!number(b, n) || n == 0) return RangeAnswer::kWhole;
    // Suffix form: with size 100, "bytes=-30" gives start 70 (bytes 70..99), and "bytes=-500"
    // gives the whole body as a part from 0.
    start = n >= size ? 0 : size - n;
  } else {
    if (!number(a, start)) return RangeAnswer::kWhole;
    if (!b.empty() && (!number(b, end) || end < start)) return RangeAnswer::kWhole;
    if (start >= size) return RangeAnswer::kUnsatisfiable;
    // An end past the body is clamped: "bytes=90-200" with size 100 becomes 90..99.
    end = std::min(end, size - 1);
  }
  part = ByteRange{start, end - start + 1};
  return RangeAnswer::kPart;
}

void writeRanged(base::ResponseWriter& w, const base::Request& req, std::int64_t size, bool ranges,
                 const BodyReader& read) {
  w.header().Set("Accept-Ranges", "bytes");
  ByteRange part{0, size};
  RangeAnswer answer = ranges ? pickRange(req.headers.Get("Range"), size, part) : RangeAnswer::kWhole;
  if (answer == RangeAnswer::kUnsatisfiable) {
    w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(416);
    (void)w.Write("invalid range: failed to overlap\n");
    return;
  }
  if (answer == RangeAnswer::kPart) {
    w.header().Set("Content-Range", "bytes " + std::to_string(part.start) + "-" +
                                        std::to_string(part.start + part.length - 1) + "/" + std::to_string(size));
  } else {
    // Resets part, because pickRange may have left it unchanged or partly set.
    part = ByteRange{0, size};
  }
  w.header().Set("Content-Length", std::to_string(part.length));
  w.WriteHeader(answer == RangeAnswer::kPart ? 206 : 200);
  if (req.method == "HEAD") return;
  for (std::int64_t done = 0; done < part.length;) {
    base::Result<std::string> piece = read(part.start + done, std::min(kPiece, part.length - done));
    // Stops on a read error, on an empty piece (which would otherwise loop forever), or on a
    // failed write, leaving the body shorter than Content-Length.
    if (!piece.ok() || piece->empty() || !w.Write(*piece).ok()) return;
    done += static_cast<std::int64_t>(piece->size());
  }
}

}  // namespace tarvel::api
