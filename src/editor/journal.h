// The change journal: "versions.jsonl" in the hub's data directory, one Version a line
// (compact JSON with <, > and & escaped, a line feed after each), oldest first. Every
// automation, scene or script write made for the owner, every room rename and device
// edit and every take-back appends one entry; the owner lists them and takes one back.
// The format is the hub's one format of this file: other nodes copy it unchanged.
//
// The journal holds at most kMaxEntries entries and kMaxBytes bytes (each entry's line
// with its line feed). An append that stays within both adds one line to the file; one
// that does not rewrites the file whole with the newest entries that fit.
//
// Thread-safe: RecordVersion and MarkRevert hold one process-wide lock from their read
// of the file to their write, so appends and rewrites never interleave. LoadVersions
// takes no lock; a half-written last line reads as a damaged line and is skipped.
// Failures to write are never reported: a journal that cannot be written loses the entry.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::editor {

inline constexpr const char kJournalFile[] = "versions.jsonl";
inline constexpr std::size_t kMaxEntries = 200;
inline constexpr std::size_t kMaxBytes = 5242880;
// Longer lines are skipped by every reader.
inline constexpr std::size_t kMaxLine = 8388608;

// One change. Before and After hold raw JSON as stored (null when absent, then left
// out); Undo and Redo are Home Assistant WebSocket commands without a message id.
struct Version {
  std::string ID;      // the Unix nanoseconds of At in base 36
  std::string Kind;    // "automation", "scene", "script", "room" or "device"
  std::string Target;  // the config id, script key, area id or device id
  std::string Name;
  std::string Action;  // "create", "edit", "delete", "rename", "move" or "revert"
  base::Json Before;
  base::Json After;
  std::vector<base::Json> Undo;
  std::vector<base::Json> Redo;
  std::string By;
  base::Time At;         // UTC
  std::string RevertOf;  // the entry this one took back; omitted when empty
};
void jsonFields(base::JsonRecord& r, Version& v);

// A Unix nanosecond count in base 36 with the digits 0-9 and a-z, no leading zeros.
std::string Base36(std::int64_t n);

// Appends v to the journal in dir, setting At (now in UTC, moved one nanosecond past the
// newest entry when the clock has not passed it) and ID, and trims the journal to its
// limits. Answers the ID, or "" when nothing was written: dir is empty or no directory,
// the entry does not encode, its own line is longer than kMaxBytes, or the write failed.
std::string RecordVersion(const std::string& dir, Version v, base::Time now);

// The process-wide lock every write of the journal holds. Whatever else replaces the
// file (the home-file sync merging another node's copy into it) holds it too.
std::mutex& JournalLock();

// Every entry of the journal in dir, oldest first; empty without a file. Lines that do
// not decode, or are longer than kMaxLine, are skipped.
std::vector<Version> LoadVersions(const std::string& dir);

// Turns the entry with id entryID (the newest of them) into action "revert" with
// RevertOf set, and rewrites the journal; nothing when there is no such entry.
void MarkRevert(const std::string& dir, std::string_view entryID, std::string_view revertOf);

// The names of the top-level members that differ between v's Before and After objects,
// "id" left out, in byte order; empty unless both are objects. Members compare by their
// encoding with sorted keys, so key order alone is no change.
std::vector<std::string> VersionChanges(const Version& v);

}  // namespace tarvel::editor
