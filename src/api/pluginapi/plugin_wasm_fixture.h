// Test support for the WebAssembly plugin host: modules written in the text format around
// a small prelude and assembled with wabt's wat2wasm, the outside assembler. Only the
// tests include it.
//
// The prelude imports the host module "tarvel" and the WASI functions the tests use and
// lays out the module's memory:
//   0-15     two iovecs of $print      16   "\n"       20   fd_write's count
//   256-352  $idle's clock subscription, event and count
//   1024-    free for the body's data segments (requests, texts)
//   8192     where $ask takes its reply (up to 8 KiB)
// and gives the body these functions:
//   $print (p, n)   writes [p, p+n) and a line feed to standard output
//   $ask (p, n)     calls the host with the request at [p, p+n), takes the reply at 8192
//                   and prints it
//   $idle           sleeps until the instance ends
// The body declares "_start" (or not) itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace tarvel::api::testing {

inline bool haveWat2wasm() { return std::system("command -v wat2wasm >/dev/null 2>&1") == 0; }

// The module of the text; fails the test (and gives "") when wat2wasm refuses it.
inline std::string wat2wasm(const std::string& wat) {
  auto tmp = base::TempDir::Make("wat-");
  EXPECT_TRUE(tmp.ok());
  if (!tmp.ok()) return "";
  const std::string src = tmp->Join("m.wat"), out = tmp->Join("m.wasm"), log = tmp->Join("log");
  EXPECT_TRUE(base::WriteFileAtomic(src, wat).ok());
  const int rc = std::system(("wat2wasm '" + src + "' -o '" + out + "' >'" + log + "' 2>&1").c_str());
  EXPECT_EQ(rc, 0) << base::ReadFile(log).value_or("") << "\n" << wat;
  return rc == 0 ? base::ReadFile(out).value_or("") : "";
}

// A module of the prelude with `pages` of memory (at least 1) and the body.
inline std::string preludeModule(const std::string& body, int pages = 1) {
  return R"((module
  (import "tarvel" "call" (func $call (param i32 i32) (result i32)))
  (import "tarvel" "take" (func $take (param i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory )" + std::to_string(pages) + R"()
  (data (i32.const 16) "\n")
  (func $print (param $p i32) (param $n i32)
    (i32.store (i32.const 0) (local.get $p))
    (i32.store (i32.const 4) (local.get $n))
    (i32.store (i32.const 8) (i32.const 16))
    (i32.store (i32.const 12) (i32.const 1))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 2) (i32.const 20))))
  (func $ask (param $p i32) (param $n i32)
    (local $len i32)
    (local.set $len (call $call (local.get $p) (local.get $n)))
    (call $take (i32.const 8192))
    (call $print (i32.const 8192) (local.get $len)))
  (func $idle
    ;; One monotonic-clock subscription of an hour, again and again.
    (i32.store8 (i32.const 264) (i32.const 0))
    (i32.store (i32.const 272) (i32.const 1))
    (i64.store (i32.const 280) (i64.const 3600000000000))
    (loop $again
      (drop (call $poll (i32.const 256) (i32.const 320) (i32.const 1) (i32.const 352)))
      (br $again)))
)" + body + "\n)\n";
}

// A JSON text as a data segment string of the text format.
inline std::string watString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tarvel::api::testing
