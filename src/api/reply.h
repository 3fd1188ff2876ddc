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

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

inline constexpr std::size_t kBodyLimit = 64 * 1024;     // readBody
inline constexpr std::size_t kDecodeLimit = 512 * 1024;  // decode

// Writes a document that is already encoded (without its final newline): sets
// "Content-Type" to "application/json; charset=utf-8", sends status, then the document
// and one newline. Errors writing to the client are ignored.
void writeJSONText(base::ResponseWriter& w, int status, std::string_view document);

// Writes value (anything with a toJson overload) as the reply, with the hub's
// conventions: members in declared order, [] and {} for empty lists and maps, no HTML
// escaping, one final newline. The document is built before anything is sent; a value
// that cannot be written (a NaN) answers 500 "internal" "internal error".
template <typename T>
void writeJSON(base::ResponseWriter& w, int status, const T& value);

// Writes a document built by encode; an error from encode (or from the writer) answers
// 500 "internal" "internal error" instead.
void writeJSONWith(base::ResponseWriter& w, int status, const std::function<void(base::JsonWriter&)>& encode);

// {key: true} with status: the answer of a change that has nothing else to say.
void writeTrue(base::ResponseWriter& w, int status, std::string_view key);

// {"error":{"code": code, "message": message}} with status.
void writeError(base::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// "Content-Type must be application/json" unless the header is at least 16 bytes and
// begins with exactly "application/json".
base::Status checkJSONContentType(const base::Request& req);

// The body for readBodyN: the content type checked, at most limit bytes read.
base::Result<std::string> readJSONBytes(base::Request& req, std::size_t limit);

// Decodes one JSON value from the body into target after checking the content type,
// reading at most limit bytes: a longer body reads as cut off, which fails as an
// unexpected end. Keys match members without regard to case, unknown keys are ignored
// and bytes after the first value are ignored. The reader's error is returned unchanged.
template <typename T>
base::Status readBodyN(base::Request& req, T& target, std::size_t limit) {
  TRY(std::string body, readJSONBytes(req, limit));
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = true});
  return d.Decode(body, target);
}
template <typename T>
base::Status readBody(base::Request& req, T& target) {
  return readBodyN(req, target, kBodyLimit);
}

// readBodyN with 512 KiB; on an error answers 400 "bad_request" with the error's text
// and returns false.
template <typename T>
bool decode(base::ResponseWriter& w, base::Request& req, T& target) {
  base::Status st = readBodyN(req, target, kDecodeLimit);
  if (st.ok()) return true;
  writeError(w, 400, "bad_request", st.error().message());
  return false;
}

// For a failed read of the home state store: answers 503 "backend_unavailable"
// "Home Assistant data is not available yet: <err>" and returns true; returns false
// (and writes nothing) when st is OK.
bool notReady(base::ResponseWriter& w, const base::Status& st);

// The code of a Home Assistant REST error: an Error made with
// Error::Http(<Home Assistant's status>, kRESTErrorCode, <Home Assistant's reply body>)
// or the client's ha::RESTError::ToError, possibly wrapped.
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

template <typename T>
void writeJSON(base::ResponseWriter& w, int status, const T& value) {
  writeJSONWith(w, status, [&](base::JsonWriter& jw) { toJson(value, jw); });
}

}  // namespace tarvel::api
