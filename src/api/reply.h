// The reply, error and request-body helpers of every route. A route answers with exactly
// one JSON document: a result through writeJSON or an error object
// {"error":{"code":...,"message":...}} through writeError. Replies are encoded into a
// buffer before anything is sent, so a value that cannot be encoded is answered 500
// "internal" instead of a 200 with a cut body.
//
// Request bodies must be JSON ("Content-Type" beginning with exactly "application/json")
// and are read with a size limit; only the first JSON value counts, trailing bytes are
// ignored. The helpers keep no state and may be used from any number of requests at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/http.h"
#include "base/result.h"

namespace tarvel::api {

inline constexpr std::size_t kBodyLimit = 64 * 1024;         // readBody
inline constexpr std::size_t kDecodeLimit = 512 * 1024;      // decode

// Writes a JSON document: encode appends the document (without the final newline) to
// its argument. Sets "Content-Type" to "application/json; charset=utf-8", sends status
// and the document followed by one newline. When encode fails, answers 500 "internal"
// "internal error" instead. Errors writing to the client are ignored.
void writeJSON(base::ResponseWriter& w, int status, const std::function<base::Status(std::string&)>& encode);
// The same for a document that is already encoded.
void writeJSONText(base::ResponseWriter& w, int status, std::string_view document);

// {"error":{"code": code, "message": message}} with status.
void writeError(base::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// The text of s as a JSON string, quotes included; "<", ">" and "&" stay as they are.
std::string jsonQuote(std::string_view s);

// "Content-Type must be application/json" unless the header is at least 16 bytes and
// begins with exactly "application/json".
base::Status checkJSONContentType(const base::Request& req);

// Reads one JSON value from the body after checking the content type, reading at most
// limit bytes: a longer body reads as cut off, which fails as an unexpected end. Bytes
// after the first value are ignored. The reader's error is returned unchanged.
base::Result<boost::json::value> readBodyN(base::Request& req, std::size_t limit);
inline base::Result<boost::json::value> readBody(base::Request& req) { return readBodyN(req, kBodyLimit); }

// readBodyN with 512 KiB; on an error answers 400 "bad_request" with the error's text
// and returns false.
bool decode(base::ResponseWriter& w, base::Request& req, boost::json::value& out);

// For a failed read of the home state store: answers 503 "backend_unavailable"
// "Home Assistant data is not available yet: <err>" and returns true; returns false
// (and writes nothing) when st is OK.
bool notReady(base::ResponseWriter& w, const base::Status& st);

// The code of a Home Assistant REST error: an Error made with
// Error::Http(<Home Assistant's status>, kRESTErrorCode, <Home Assistant's reply body>),
// possibly wrapped.
inline constexpr std::string_view kRESTErrorCode = "ha_rest";

// The reply for a failed backend call. A Home Assistant REST error answers 404 or 400
// when Home Assistant did, else 502, with code "home_assistant" and the reply's
// "message" member (or the whole body); any other error answers 502 "backend_error".
void backendErr(base::ResponseWriter& w, const base::Error& err);

// The hub's base address as the client sees it: scheme (https over TLS or with
// "X-Forwarded-Proto: https"), "://", the Host header and forwardedPrefix.
std::string publicURL(const base::Request& req);

// "X-Forwarded-Prefix" without its final slashes when it is one or more segments of "/"
// and letters, digits, ".", "_", "~" or "-"; otherwise "".
std::string forwardedPrefix(const base::Request& req);

}  // namespace tarvel::api
