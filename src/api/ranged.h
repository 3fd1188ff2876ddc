// Replies that honour a single byte range ("Range: bytes=A-B", "bytes=A-", "bytes=-N"),
// for the web application's files and the cabinet's stored documents.
//
// A request with one satisfiable range gets 206 with "Content-Range: bytes A-B/SIZE"; a
// range that starts at or past the end of a non-empty body gets 416 with
// "Content-Range: bytes */SIZE" and a plain-text reason; anything else (no header,
// another unit, several ranges, a malformed one, an empty body) gets 200 with the whole
// body, which the protocol allows. "Accept-Ranges: bytes" and Content-Length are always
// set; HEAD gets the headers only. The caller sets Content-Type and its other headers
// first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace tarvel::api {

// A byte range of a body: start and length, both within it.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class RangeAnswer { kWhole, kPart, kUnsatisfiable };

// What the Range header asks of a body of size bytes; part is set for kPart.
RangeAnswer pickRange(std::string_view header, std::int64_t size, ByteRange& part);

// Reads length bytes of the body from offset (fewer only at its end).
using BodyReader = std::function<base::Result<std::string>(std::int64_t offset, std::int64_t length)>;

// Answers with a body of size bytes read through read in pieces of at most 64 KiB, as
// described above; ranges false ignores the Range header (an If-Range that does not
// match). A read failure after the status was sent ends the reply early.
void writeRanged(base::ResponseWriter& w, const base::Request& req, std::int64_t size, bool ranges,
                 const BodyReader& read);

// Serves one regular file as the web application's files are served: Content-Type from
// its extension (unless set), Last-Modified with If-Modified-Since, a single range; a
// missing file gets a plain 404.
void serveStaticFile(base::ResponseWriter& w, base::Request& req, const std::string& file);

}  // namespace tarvel::api
