/*
 * Tests of EventStore, each over its own log in a temporary directory or in memory only: events
 * built by ev are appended, then day files, in-memory queries, history, pruning, clearing, write
 * failures, a full writer queue, concurrent use and the trimming of seen ids are checked. The
 * fixture's write puts files into the log directory directly and line renders an event the way
 * Append writes it. A test that closes a log in an inner block relies on the destructor writing
 * every queued line before a second log over the same directory reads it back.
 */
#include "live/event_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "live/test_support.h"

namespace tarvel::live {
namespace {

base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// One event with room "living", type LIGHT_TURNED_ON, entity light.a, device d_a and source "ha";
// SchemaVersion stays 0, so Append stores it as 1.
HomeEvent ev(std::string id, base::Time t, std::string room = "living", std::string type = "LIGHT_TURNED_ON") {
  HomeEvent e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.At = t;
  e.RoomID = std::move(room);
  e.EntityIDs = {"light.a"};
  e.DeviceIDs = {"d_a"};
  e.Source = "ha";
  return e;
}

std::vector<std::string> ids(const std::vector<HomeEvent>& events) {
  std::vector<std::string> out;
  for (const HomeEvent& e : events) out.push_back(e.ID);
  return out;
}

// The entry names of a directory, non-".jsonl" files included, so a test sees exactly what Prune
// and Clear leave behind.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const base::DirEntry& e : *base::ReadDir(dir)) out.push_back(e.name);
  return out;
}

// Wraps a path in single quotes to pass it as an argument to testing::Python.
std::string sq(const std::string& s) { return "'" + s + "'"; }

class EventStoreTest : public ::testing::Test {
 protected:
  base::TempDir tmp = *base::TempDir::Make("events-");
  // Not made here: the EventStore constructor creates it with mode 0700, and tests that write
  // files before any log exists make it first.
  std::string dir = tmp.Join("data/events");

  void write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(dir, name), bytes).ok());
  }
  std::string line(const HomeEvent& e) { return *base::ToJson(e) + "\n"; }
};

TEST_F(EventStoreTest, DayFilesByUTCDateWithOneLinePerEvent) {
  EventStore log(dir);
  // 23:30 at +08:00 is 15:30 UTC on 1 May, and 07:30 on 2 May at +08:00 is 23:30 UTC on 1 May, so
  // both events land in the 1 May file.
  HomeEvent late = ev("ev_a", at("2025-05-01T23:30:00+08:00"));
  HomeEvent early = ev("ev_b", at("2025-05-02T07:30:00+08:00"));
  EXPECT_TRUE(log.Append(late));
  EXPECT_TRUE(log.Append(early));
  EXPECT_FALSE(log.Append(late)) << "the second append of one id";
  // Stats flushes first, so the counts are final; the refused duplicate raises dupes_ but neither
  // written nor the revision.
  std::map<std::string, std::int64_t> stats = log.Stats();
  EXPECT_EQ(stats, (std::map<std::string, std::int64_t>{
                       {"duplicatesSkipped", 1}, {"inMemory", 2}, {"writeFailures", 0}, {"written", 2}}));

  EXPECT_EQ(names(dir), std::vector<std::string>{"2025-05-01.jsonl"});
  EXPECT_EQ(log.file(late.At), dir + "/2025-05-01.jsonl");
  EXPECT_EQ(base::Stat(dir)->mode, 0700u);
  EXPECT_EQ(base::Stat(dir + "/2025-05-01.jsonl")->mode, 0600u);
  std::string parsed = testing::Python(
      "import json, sys\n"
      "for l in open(sys.argv[1], encoding='utf-8'):\n"
      "    e = json.loads(l)\n"
      "    print(e['id'], e['at'], e['schemaVersion'])",
      sq(dir + "/2025-05-01.jsonl"));
  // Each line keeps the offset the event was given, and version 0 was stored as 1.
  EXPECT_EQ(parsed, "ev_a 2025-05-01T23:30:00+08:00 1\nev_b 2025-05-02T07:30:00+08:00 1\n");
  EXPECT_EQ(log.Revision(), 2u);
}

TEST_F(EventStoreTest, ARestartRefusesTheIdsOfTheLastThreeDayFiles) {
  {
    EventStore log(dir);
    EXPECT_TRUE(log.Append(ev("day1", at("2025-04-27T10:00:00Z"))));
    EXPECT_TRUE(log.Append(ev("day2", at("2025-04-28T10:00:00Z"))));
    EXPECT_TRUE(log.Append(ev("day3", at("2025-04-29T10:00:00Z"))));
    EXPECT_TRUE(log.Append(ev("day4", at("2025-04-30T10:00:00Z"))));
  }  // every queued line is written before the log is gone
  write("notes.jsonl", line(ev("note", at("2025-01-01T00:00:00Z"))));

  // Only the last three sorted names are read (2025-04-29, 2025-04-30, notes), so day1 and day2
  // are unknown to this log and accepted again below.
  EventStore again(dir);
  // "notes.jsonl" sorts after every date, so it is one of the three.
  EXPECT_EQ(ids(again.Query({})), (std::vector<std::string>{"day4", "day3", "note"}));
  // loadRecent fills events_ and seen_ directly, without touching the revision or the written
  // counter.
  EXPECT_EQ(again.Revision(), 0u) << "loading raises nothing";
  EXPECT_EQ(again.Stats()["written"], 0);
  EXPECT_FALSE(again.Append(ev("day4", at("2025-04-30T10:00:00Z"))));
  EXPECT_FALSE(again.Append(ev("day3", at("2025-04-29T10:00:00Z"))));
  EXPECT_FALSE(again.Append(ev("note", at("2025-01-01T00:00:00Z"))));
  EXPECT_TRUE(again.Append(ev("day2", at("2025-04-28T10:00:00Z"))));
  EXPECT_TRUE(again.Append(ev("day1", at("2025-04-27T10:00:00Z"))));
}

TEST_F(EventStoreTest, ReadingSkipsLinesThatAreNotEvents) {
  HomeEvent huge = ev("huge", at("2025-05-01T11:00:00Z"));
  huge.Payload["text"] = base::Json(std::string(2 << 20, 'x'));
  // In order: a valid event, a 2 MiB line past kMaxLine, text that is not JSON, an object without
  // id, an event whose payload pushes its line past the limit, an event ending in CRLF, an object
  // with trailing text, and an event with no final newline; only a, b and d come back.
  write("2025-05-01.jsonl", line(ev("a", at("2025-05-01T10:00:00Z"))) + std::string(2 << 20, 'y') + "\n" +
                                "not json\n" + R"({"type":"X","at":"2025-05-01T10:30:00Z"})" + "\n" + line(huge) +
                                *base::ToJson(ev("b", at("2025-05-01T12:00:00Z"))) + "\r\n" + "{\"id\":\"c\"} trailing\n" +
                                *base::ToJson(ev("d", at("2025-05-01T13:00:00Z"))));  // no final newline
  EventStore log(dir);
  EXPECT_EQ(ids(log.Query({})), (std::vector<std::string>{"d", "b", "a"}));
  EXPECT_EQ(ids(log.History(base::Time())), (std::vector<std::string>{"a", "b", "d"}));
  // A skipped line never entered seen_, so its id is not refused.
  EXPECT_TRUE(log.Append(huge)) << "a skipped line lets its id in again";
}

TEST_F(EventStoreTest, QueryNewestFirstWithItsFilters) {
  // Memory only, three events kept. Appending e3, e1, e4, e2 puts e1 before e3, e4 after e3
  // (insertion walks back only past strictly later events), e2 between e1 and e3; the fourth
  // insertion drops e1.
  EventStore log("", base::Duration(0), 3);
  HomeEvent e1 = ev("e1", at("2025-05-01T10:00:00Z"));
  HomeEvent e2 = ev("e2", at("2025-05-01T11:00:00Z"), "bath", "DOOR_OPENED");
  HomeEvent e3 = ev("e3", at("2025-05-01T12:00:00Z"));
  HomeEvent e4 = ev("e4", at("2025-05-01T12:00:00Z"));  // the same time as e3, appended later
  e4.DeviceIDs = {"d_other"};
  // A nonzero version is kept as given.
  e4.SchemaVersion = 7;
  for (const HomeEvent& e : {e3, e1, e4, e2}) EXPECT_TRUE(log.Append(e));
  EXPECT_EQ(ids(log.Query({})), (std::vector<std::string>{"e4", "e3", "e2"})) << "e1 left memory";

  auto q = [](void (*set)(EventQuery&)) {
    EventQuery x;
    set(x);
    return x;
  };
  struct Case {
    const char* what;
    EventQuery q;
    std::vector<std::string> want;
  };
  // Since stops the newest-first walk at the first earlier event; Until only skips later ones, so
  // "until 11:30" passes over e4 and e3 before finding e2.
  const Case cases[] = {
      {"limit 2", q([](EventQuery& x) { x.Limit = 2; }), {"e4", "e3"}},
      {"limit 0", q([](EventQuery& x) { x.Limit = 0; }), {"e4", "e3", "e2"}},
      {"room", q([](EventQuery& x) { x.RoomID = "bath"; }), {"e2"}},
      {"type", q([](EventQuery& x) { x.Type = "LIGHT_TURNED_ON"; }), {"e4", "e3"}},
      {"entity as an entity id", q([](EventQuery& x) { x.Entity = "light.a"; }), {"e4", "e3", "e2"}},
      {"entity as a device id", q([](EventQuery& x) { x.Entity = "d_other"; }), {"e4"}},
      {"since", q([](EventQuery& x) { x.Since = at("2025-05-01T11:30:00Z"); }), {"e4", "e3"}},
      {"until", q([](EventQuery& x) { x.Until = at("2025-05-01T11:30:00Z"); }), {"e2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(log.Query(c.q)), c.want) << c.what;

  // Without a directory History queries memory, reverses the newest-first result and sorts it
  // oldest first.
  std::vector<HomeEvent> history = log.History(base::Time());
  EXPECT_EQ(ids(history), (std::vector<std::string>{"e2", "e3", "e4"})) << "without a directory, from memory";
  EXPECT_EQ(history[2].SchemaVersion, 7);
  EXPECT_EQ(log.Query(q([](EventQuery& x) { x.Entity = "d_a"; })).front().SchemaVersion, 1) << "version 0 is stored as 1";
}

TEST_F(EventStoreTest, HistoryReadsTheDayFilesFromTheDayBeforeSince) {
  // Memory holds three, so apr30 is only on disk. History flushes before reading the files.
  EventStore log(dir, base::Duration(0), 3);
  log.Append(ev("apr30", at("2025-04-30T12:00:00Z")));
  log.Append(ev("may1-early", at("2025-05-01T20:00:00Z")));
  log.Append(ev("may1-late", at("2025-05-01T23:00:00Z"), "bath", "DOOR_OPENED"));
  log.Append(ev("may2", at("2025-05-02T01:00:00Z")));
  // Its UTC day is 1 May, so reading starts from the 30 April file; apr30 and may1-early are read
  // but dropped as earlier than since.
  base::Time since = at("2025-05-02T00:30:00+02:00");  // 22:30 UTC on 1 May
  EXPECT_EQ(ids(log.History(since)), (std::vector<std::string>{"may1-late", "may2"}));
  EXPECT_EQ(ids(log.History(since, "DOOR_OPENED")), std::vector<std::string>{"may1-late"});
  EXPECT_EQ(ids(log.History(base::Time())), (std::vector<std::string>{"apr30", "may1-early", "may1-late", "may2"}))
      << "memory holds only three; the files hold all";
}

TEST_F(EventStoreTest, PruneDeletesDayFilesPastTheRetention) {
  ASSERT_TRUE(base::MkdirAll(dir, 0700).ok());
  for (const char* name : {"2025-04-30.jsonl", "2025-05-01.jsonl", "notes.jsonl", "keep.txt"}) write(name, "");
  EventStore log(dir);
  // With the 30-day default the cutoff is dayName(1 May 12:00 UTC) = "2025-05-01"; only
  // "2025-04-30" sorts before it, and "notes" sorts after every date, so it is never pruned.
  EXPECT_EQ(log.Prune(at("2025-05-31T12:00:00Z")), 1);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"2025-05-01.jsonl", "keep.txt", "notes.jsonl"}));
  EXPECT_EQ(EventStore("").Prune(at("2030-01-01T00:00:00Z")), 0);
  // With one day the cutoff becomes "2025-05-30", so the 1 May file goes too.
  EventStore shortLived(dir, std::chrono::hours(24));
  EXPECT_EQ(shortLived.Prune(at("2025-05-31T12:00:00Z")), 1);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"keep.txt", "notes.jsonl"}));
}

TEST_F(EventStoreTest, AFullQueueWritesDirectlyAndLosesNothing) {
  // The writer blocks opening a pipe that no one reads, so the queue fills behind it.
  EventStore log(dir);
  std::string blocked = dir + "/2025-05-01.jsonl";
  // A FIFO at the first day file's path: the writer's write-only open waits for a reader.
  ASSERT_EQ(::mkfifo(blocked.c_str(), 0600), 0);
  ASSERT_TRUE(log.Append(ev("first", at("2025-05-01T10:00:00Z"))));
  const int n = static_cast<int>(EventStore::kQueueSize) + 1;
  base::Time day2 = at("2025-05-02T10:00:00Z");
  // These kQueueSize + 1 lines for 2 May fill the queue behind the stalled writer, and the
  // overflow is written by Append itself into the 2 May file.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(log.Append(ev("q" + std::to_string(i), day2))) << i;

  // The last append (or the last two, when the writer had not yet taken the first line)
  // found the queue full: its line is in the file before any queued one.
  std::string file2 = dir + "/2025-05-02.jsonl";
  std::string direct = *base::ReadFile(file2);
  direct = direct.substr(0, direct.find('\n'));
  bool last = direct.find(R"("id":"q)" + std::to_string(n - 1) + R"(")") != std::string::npos;
  bool beforeLast = direct.find(R"("id":"q)" + std::to_string(n - 2) + R"(")") != std::string::npos;
  EXPECT_TRUE(last || beforeLast) << direct;

  // Opening the read end releases the writer's open; the pipe buffer takes the first line, and
  // Flush then waits for every queued line to reach the 2 May file.
  base::UniqueFd reader(::open(blocked.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  log.Flush();
  std::string piped(1 << 16, '\0');
  ssize_t got = ::read(reader.get(), piped.data(), piped.size());
  ASSERT_GT(got, 0);
  EXPECT_NE(piped.substr(0, got).find(R"("id":"first")"), std::string::npos);
  std::string all = *base::ReadFile(file2);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), n);
  EXPECT_EQ(log.Stats()["writeFailures"], 0);
}

TEST_F(EventStoreTest, ALineThatCannotBeWrittenCountsAsAFailure) {
  // A directory at the day file's path makes the writer's open fail, which counts one failure for
  // x; y goes to another day and is written.
  ASSERT_TRUE(base::MkdirAll(dir + "/2025-05-03.jsonl", 0700).ok());
  EventStore log(dir);
  EXPECT_TRUE(log.Append(ev("x", at("2025-05-03T10:00:00Z"))));
  EXPECT_TRUE(log.Append(ev("y", at("2025-05-04T10:00:00Z"))));
  std::map<std::string, std::int64_t> stats = log.Stats();
  EXPECT_EQ(stats["writeFailures"], 1);
  // written counts accepted events, not lines that reached disk.
  EXPECT_EQ(stats["written"], 2);
  EXPECT_EQ(ids(log.Query({})), (std::vector<std::string>{"y", "x"})) << "the event stays in memory";
}

// File operations whose Remove fails for one file name.
class FailingRemove : public base::FileOps {
 public:
  explicit FailingRemove(std::string name) : name_(std::move(name)) {}
  base::Status Remove(const std::string& path) override {
    // Failing only for the chosen base name lets Clear's other deletions go ahead.
    if (base::BaseName(path) == name_) return base::Error::Code("io", "remove " + path + ": input/output error");
    return base::FileOps::Remove(path);
  }

 private:
  std::string name_;
};

TEST_F(EventStoreTest, ClearForgetsEverythingAndReportsWhatItCouldNotDelete) {
  {
    EventStore log(dir);
    log.Append(ev("a", at("2025-05-01T10:00:00Z")));
    log.Append(ev("b", at("2025-05-02T10:00:00Z")));
    write("notes.jsonl", "");
    write("keep.txt", "");
    std::uint64_t rev = log.Revision();
    // Clear deletes every ".jsonl" name, notes.jsonl included, but leaves keep.txt; the counters
    // survive.
    ASSERT_TRUE(log.Clear().ok());
    EXPECT_EQ(log.Revision(), rev + 1);
    std::map<std::string, std::int64_t> stats = log.Stats();
    EXPECT_EQ(stats["inMemory"], 0);
    EXPECT_EQ(stats["written"], 2);
    EXPECT_EQ(names(dir), std::vector<std::string>{"keep.txt"});
    EXPECT_TRUE(log.Append(ev("a", at("2025-05-01T10:00:00Z")))) << "seen ids are forgotten";
    log.Flush();
    EXPECT_EQ(names(dir), (std::vector<std::string>{"2025-05-01.jsonl", "keep.txt"}));
  }

  FailingRemove ops("2025-05-01.jsonl");
  // Reading back the re-appended "a" from the 1 May file raises nothing, so the revision below is
  // one for c plus one for Clear.
  EventStore log(dir, base::Duration(0), 0, &ops);
  log.Append(ev("c", at("2025-05-02T10:00:00Z")));
  base::Status st = log.Clear();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "remove " + dir + "/2025-05-01.jsonl: input/output error");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"2025-05-01.jsonl", "keep.txt"})) << "the others are gone";
  EXPECT_EQ(log.Stats()["inMemory"], 0);
  EXPECT_EQ(log.Revision(), 2u);

  // A log over a fresh directory with no day files clears without error.
  EXPECT_TRUE(EventStore(tmp.Join("never-made")).Clear().ok());
}

TEST_F(EventStoreTest, AppendersReadersAndFlushesAtOnce) {
  EventStore log(dir, base::Duration(0), 100);
  const int kThreads = 4, kEach = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every third event moves forward up to about 1.5 s, past midnight into 2 May, and the
        // rest move back, so lines fall into two day files while appends arrive out of time order.
        base::Time when = at("2025-05-01T23:59:59Z").Add(std::chrono::milliseconds(i % 3 == 0 ? i : -i));
        EXPECT_TRUE(log.Append(ev(std::to_string(t) + "-" + std::to_string(i), when)));
        // Flushes from several threads run while other threads keep appending and querying.
        if (i % 500 == 0) log.Flush();
        if (i % 100 == 0) {
          EXPECT_LE(log.Query({}).size(), 100u);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, std::int64_t> stats = log.Stats();
  EXPECT_EQ(stats["written"], kThreads * kEach);
  EXPECT_EQ(stats["inMemory"], 100);
  std::size_t lines = 0;
  for (const char* name : {"/2025-05-01.jsonl", "/2025-05-02.jsonl"}) {
    std::string bytes = *base::ReadFile(dir + name);
    lines += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(log.History(base::Time()).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(EventStoreTest, SeenIdsAreTrimmedPastTwiceTheMemory) {
  // trimBound is 2 * 1 + 1000 = 1002, so the 1003rd append (id 1002) triggers the trim, with
  // keepFrom at minute 1002 - 60 = 942.
  EventStore log("", base::Duration(0), 1);  // trims once more than 1002 ids are held
  base::Time t0 = at("2025-05-01T00:00:00Z");
  for (int i = 0; i <= 1002; ++i) ASSERT_TRUE(log.Append(ev(std::to_string(i), t0.Add(std::chrono::minutes(i)))));
  // Ids before minute 942 were erased, so "0" counts as new.
  EXPECT_TRUE(log.Append(ev("0", t0))) << "older than an hour before the newest: forgotten";
  // Minute 942 is not earlier than keepFrom, so this id survived the trim.
  EXPECT_FALSE(log.Append(ev("942", t0.Add(std::chrono::minutes(942))))) << "within the hour: still refused";
  EXPECT_FALSE(log.Append(ev("1002", t0.Add(std::chrono::minutes(1002)))));
}

}  // namespace
}  // namespace tarvel::live
