// Raw DEFLATE (RFC 1951: no zlib or gzip wrapper) for links that compress their own
// messages, such as the companion app link. Compressors are kept in a process-wide pool
// and reused between calls, so a busy link does not set up zlib's tables per message.
// Gzip members (RFC 1952) for files whose format asks for them, such as tile archives.
//
// Thread-safe: any number of threads may compress at once; each call takes a compressor
// from the pool for its own run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvel::base {

// zlib's levels: 1 is the fastest, 9 the smallest.
inline constexpr int kDeflateFastest = 1;

// The raw DEFLATE stream of data, complete (final block included).
Result<std::string> DeflateRaw(std::string_view data, int level = kDeflateFastest);

// The data of a raw DEFLATE stream. Fails ("deflate: ...") on a damaged or cut stream
// and with code "too_large" when the output would pass limit bytes.
Result<std::string> InflateRaw(std::string_view stream, std::size_t limit);

// zlib's default level (6).
inline constexpr int kDeflateDefault = -1;

// One gzip member holding data, without a name or time.
Result<std::string> Gzip(std::string_view data, int level = kDeflateDefault);

// The data of one gzip member; bytes after its trailer are ignored. Fails ("gzip: ...")
// on a bad header, a damaged or cut stream or a wrong checksum, and with code
// "too_large" when the output would pass limit bytes.
Result<std::string> Gunzip(std::string_view stream, std::size_t limit);

}  // namespace tarvel::base
