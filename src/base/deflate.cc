/*
 * Compresses and decompresses with zlib in two forms: raw DEFLATE, whose compressors are reused
 * through a process-wide pool keyed by level, and gzip members, set up fresh for each call.
 * DeflateRaw takes a compressor, runs it to the end with one Z_FINISH into a buffer sized by
 * deflateBound, and hands it back reset; a compressor that fails is dropped instead. Both
 * decompressors inflate through a 16 KiB stack buffer and stop with code "too_large" as soon as
 * the output would pass the caller's limit.
 */
#include "base/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvel::base {

namespace {

// The destructor ends only a stream whose deflateInit2 succeeded, so destroying one whose set-up
// failed never calls deflateEnd on an uninitialised stream.
struct Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

// Idle compressors by level.
class DeflaterPool {
 public:
  // An idle compressor of this level when one exists, else a new one, or nullptr when zlib cannot
  // set it up; the lock covers only the lookup, so a new compressor is set up outside it.
  std::unique_ptr<Deflater> Take(int level) {
    {
      std::lock_guard<std::mutex> g(mu_);
      std::vector<std::unique_ptr<Deflater>>& idle = idle_[level];
      if (!idle.empty()) {
        std::unique_ptr<Deflater> d = std::move(idle.back());
        idle.pop_back();
        return d;
      }
    }
    auto d = std::make_unique<Deflater>();
    // windowBits -15: raw DEFLATE with a 32 KiB window.
    if (deflateInit2(&d->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    d->ready = true;
    return d;
  }

  // deflateReset clears the stream while keeping its allocated state for reuse. A compressor that
  // fails to reset, or arrives when 32 of its level are already idle, is destroyed when d leaves
  // scope.
  void Give(int level, std::unique_ptr<Deflater> d) {
    if (deflateReset(&d->z) != Z_OK) return;
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::unique_ptr<Deflater>>& idle = idle_[level];
    if (idle.size() < kKeep) idle.push_back(std::move(d));
  }

 private:
  static constexpr std::size_t kKeep = 32;
  std::mutex mu_;
  std::map<int, std::vector<std::unique_ptr<Deflater>>> idle_;  // guarded by mu_
};

DeflaterPool& pool() {
  static DeflaterPool* p = new DeflaterPool();  // never destroyed: used until exit
  return *p;
}

}  // namespace

Result<std::string> DeflateRaw(std::string_view data, int level) {
  if (level < 0 || level > 9) return Error("deflate: level out of range");
  std::unique_ptr<Deflater> d = pool().Take(level);
  if (!d) return Error("deflate: cannot set up the compressor");
  std::string out;
  // deflateBound is the most one Z_FINISH call can write for this input size, so a single deflate
  // call can finish; the extra 16 bytes are margin.
  out.resize(deflateBound(&d->z, static_cast<uLong>(data.size())) + 16);
  d->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d->z.avail_in = static_cast<uInt>(data.size());
  d->z.next_out = reinterpret_cast<Bytef*>(out.data());
  d->z.avail_out = static_cast<uInt>(out.size());
  // On this early return the compressor is not given back to the pool; its destructor ends it.
  int rc = deflate(&d->z, Z_FINISH);
  if (rc != Z_STREAM_END) return Error("deflate: compression did not finish");
  out.resize(out.size() - d->z.avail_out);
  pool().Give(level, std::move(d));
  return out;
}

Result<std::string> InflateRaw(std::string_view stream, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return Error("deflate: cannot set up the decompressor");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      // Z_BUF_ERROR means inflate could make no progress: the input ran out before the final
      // block, as in a cut stream.
      if (rc == Z_BUF_ERROR) return Error("deflate: unexpected end of the stream");
      return Error(std::string("deflate: ") + (z.msg ? z.msg : "damaged stream"));
    }
    std::size_t n = sizeof buf - z.avail_out;
    // Checked before appending, so out never passes limit; with limit 0 an empty stream still
    // succeeds because n is 0.
    if (out.size() + n > limit) {
      inflateEnd(&z);
      return Error::Code("too_large", "deflate: output beyond the limit");
    }
    out.append(buf, n);
  }
  inflateEnd(&z);
  return out;
}

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // windowBits 15 + 16: a gzip wrapper around a 32 KiB window.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot set up the compressor");
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error("gzip: compression did not finish");
  return out;
}

Result<std::string> Gunzip(std::string_view stream, std::size_t limit) {
  if (stream.size() < 2 || static_cast<unsigned char>(stream[0]) != 0x1f ||
      static_cast<unsigned char>(stream[1]) != 0x8b)
    return Error("gzip: invalid header");
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Error("gzip: cannot set up the decompressor");
  std::string out;
  char buf[16384];
  std::string_view rest = stream;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts input in 32 bits: feed a large stream in pieces.
    if (z.avail_in == 0 && !rest.empty()) {
      // Pieces of at most 1 GiB fit avail_in's 32 bits; a 3 GiB stream is fed as three pieces,
      // each when the previous one is used up.
      const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      z.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR means the member ended early; otherwise zlib's own message is used, which also
      // covers a wrong checksum.
      std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (z.msg ? z.msg : "damaged stream");
      inflateEnd(&z);
      return Error("gzip: " + why);
    }
    const std::size_t n = sizeof buf - z.avail_out;
    if (out.size() + n > limit) {
      inflateEnd(&z);
      return Error::Code("too_large", "gzip: output beyond the limit");
    }
    out.append(buf, n);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace tarvel::base
