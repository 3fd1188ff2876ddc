#include "live/event_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "base/files.h"

namespace tarvel::live {
namespace {

constexpr std::string_view kDayFileSuffix = ".jsonl";
constexpr std::size_t kReadBuffer = 64 << 10;

// "2025-05-01": the UTC date of an instant, as day files are named.
std::string dayName(base::Time t) {
  base::Time::Civil c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string_view stem(std::string_view name) { return name.substr(0, name.size() - kDayFileSuffix.size()); }

base::UniqueFd openAppend(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

bool appendLine(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd = openAppend(path);
  return fd.valid() && base::WriteAll(fd.get(), bytes).ok();
}

// Calls fn with every event of a day file, in file order. Lines that are not JSON, have
// no id or are longer than kMaxLine are skipped; the bytes of an overlong line are read
// and dropped, never collected. A file that cannot be opened gives nothing; a read error
// ends the file.
void readDayFile(const std::string& path, const std::function<void(HomeEvent&&)>& fn) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    HomeEvent e;
    if (!base::DecodeJson(line, e, {.strict = false, .first_value_only = false}).ok() || e.ID.empty()) return;
    fn(std::move(e));
  };
  std::string line;
  bool overlong = false;  // inside a line past the limit: drop up to its end
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    base::Result<std::size_t> n = base::ReadSome(fd.get(), buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong && line.size() + part.size() > EventStore::kMaxLine) {
        overlong = true;
        std::string().swap(line);
      }
      if (!overlong) line.append(part);
      if (nl == std::string_view::npos) break;
      if (!overlong) handle(line);
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!overlong && !line.empty()) handle(line);
}

}  // namespace

// One entry of the writer's queue: a line for a day file, or (without a path) a flush
// marker whose signal fires once the writer has closed its file, or the stop entry.
struct EventStore::Line {
  std::string path;
  std::string bytes;
  std::shared_ptr<std::promise<void>> ack;
  bool stop = false;
};

// A bounded queue with its own lock, a leaf lock taken after mu_ or alone.
class EventStore::Queue {
 public:
  // False when full.
  bool TryPush(Line l) {
    std::lock_guard<std::mutex> g(mu_);
    if (q_.size() >= kQueueSize) return false;
    q_.push_back(std::move(l));
    nonEmpty_.notify_one();
    return true;
  }
  // Waits for room.
  void Push(Line l) {
    std::unique_lock<std::mutex> g(mu_);
    nonFull_.wait(g, [&] { return q_.size() < kQueueSize; });
    q_.push_back(std::move(l));
    nonEmpty_.notify_one();
  }
  Line Pop() {
    std::unique_lock<std::mutex> g(mu_);
    nonEmpty_.wait(g, [&] { return !q_.empty(); });
    Line l = std::move(q_.front());
    q_.pop_front();
    nonFull_.notify_one();
    return l;
  }

 private:
  std::mutex mu_;
  std::condition_variable nonEmpty_;
  std::condition_variable nonFull_;
  std::deque<Line> q_;  // guarded by mu_
};

EventStore::EventStore(std::string dir, base::Duration retention, int maxMem, base::FileOps* ops)
    : dir_(std::move(dir)),
      retention_(retention > base::Duration(0) ? retention : kDefaultRetention),
      maxMem_(static_cast<std::size_t>(maxMem > 0 ? maxMem : kDefaultMaxMem)),
      ops_(ops != nullptr ? *ops : base::DefaultFileOps()),
      trimAt_(trimBound()) {
  if (dir_.empty()) return;
  (void)base::MkdirAll(dir_, 0700);
  loadRecent();
}

EventStore::~EventStore() {
  Queue* q = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    q = queue_.get();
  }
  if (q == nullptr) return;
  Line stop;
  stop.stop = true;
  q->Push(std::move(stop));
  writer_.join();
}

std::string EventStore::file(base::Time t) const {
  return base::JoinPath(dir_, dayName(t) + std::string(kDayFileSuffix));
}

base::Result<std::vector<std::string>> EventStore::dayFiles() const {
  TRY(std::vector<base::DirEntry> entries, base::ReadDir(dir_));
  std::vector<std::string> names;
  for (const base::DirEntry& e : entries)
    if (e.info.kind != base::FileKind::kDir && e.name.ends_with(kDayFileSuffix)) names.push_back(e.name);
  return names;  // ReadDir sorts by name
}

void EventStore::loadRecent() {
  std::vector<std::string> names = dayFiles().value_or({});
  if (names.size() > 3) names.erase(names.begin(), names.end() - 3);
  std::unique_lock<std::shared_mutex> g(mu_);
  for (const std::string& name : names) {
    readDayFile(base::JoinPath(dir_, name), [&](HomeEvent&& e) {
      seen_[e.ID] = e.At;
      events_.push_back(std::move(e));
    });
  }
  std::stable_sort(events_.begin(), events_.end(), [](const HomeEvent& a, const HomeEvent& b) { return a.At < b.At; });
  if (events_.size() > maxMem_) events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(maxMem_));
}

bool EventStore::Append(HomeEvent e) {
  if (e.SchemaVersion == 0) e.SchemaVersion = kEventSchemaVersion;
  std::unique_lock<std::shared_mutex> g(mu_);
  if (seen_.contains(e.ID)) {
    ++dupes_;
    return false;
  }
  seen_[e.ID] = e.At;

  // Written before the event moves into memory: the line is the event as accepted.
  base::Result<std::string> line = dir_.empty() ? base::Result<std::string>(std::string()) : base::ToJson(e);
  std::string path = dir_.empty() ? std::string() : file(e.At);

  auto at = events_.end();
  while (at != events_.begin() && e.At < std::prev(at)->At) --at;
  events_.insert(at, std::move(e));
  if (events_.size() > maxMem_) events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(maxMem_));

  if (seen_.size() > trimAt_) {
    base::Time keepFrom = events_.back().At.Add(-std::chrono::hours(1));
    std::erase_if(seen_, [&](const auto& kv) { return kv.second < keepFrom; });
    for (const HomeEvent& held : events_) seen_[held.ID] = held.At;
    // When the last hour alone holds more ids than the bound, the next trim waits until
    // the map has doubled, so a busy hour costs constant time per event, not a walk of
    // every id at every append.
    trimAt_ = std::max(trimBound(), 2 * seen_.size());
  }
  ++revision_;
  ++written_;
  if (!dir_.empty() && line.ok()) enqueueLocked(std::move(path), std::move(*line) + "\n");
  return true;
}

void EventStore::enqueueLocked(std::string path, std::string bytes) {
  if (!queue_) {
    queue_ = std::make_unique<Queue>();
    writer_ = std::thread([this] { writer(); });
  }
  Line l{std::move(path), std::move(bytes), nullptr, false};
  if (queue_->TryPush(l)) return;
  // The queue is full: the caller writes the line itself, under the lock.
  if (!appendLine(l.path, l.bytes)) ++failures_;
}

void EventStore::countFailure() {
  std::unique_lock<std::shared_mutex> g(mu_);
  ++failures_;
}

void EventStore::writer() {
  base::UniqueFd fd;
  std::string open;  // the path of fd
  for (;;) {
    Line l = queue_->Pop();
    if (l.stop || l.path.empty()) {
      fd.Reset();
      open.clear();
      if (l.ack) l.ack->set_value();
      if (l.stop) return;
      continue;
    }
    if (l.path != open) {
      fd = openAppend(l.path);
      open = fd.valid() ? l.path : std::string();
      if (!fd.valid()) {
        countFailure();
        continue;
      }
    }
    if (!base::WriteAll(fd.get(), l.bytes).ok()) countFailure();
  }
}

void EventStore::Flush() {
  if (dir_.empty()) return;
  Queue* q = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    q = queue_.get();
  }
  if (q == nullptr) return;
  Line marker;
  marker.ack = std::make_shared<std::promise<void>>();
  std::future<void> done = marker.ack->get_future();
  q->Push(std::move(marker));
  done.wait();
}

std::vector<HomeEvent> EventStore::Query(const EventQuery& q) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<HomeEvent> out;
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    const HomeEvent& e = *it;
    if (!q.Since.IsZero() && e.At < q.Since) break;
    if (!q.Until.IsZero() && e.At > q.Until) continue;
    if (!q.RoomID.empty() && e.RoomID != q.RoomID) continue;
    if (!q.Type.empty() && e.Type != q.Type) continue;
    if (!q.Entity.empty() && std::find(e.EntityIDs.begin(), e.EntityIDs.end(), q.Entity) == e.EntityIDs.end() &&
        std::find(e.DeviceIDs.begin(), e.DeviceIDs.end(), q.Entity) == e.DeviceIDs.end())
      continue;
    out.push_back(e);
    if (q.Limit > 0 && out.size() >= static_cast<std::size_t>(q.Limit)) break;
  }
  return out;
}

std::vector<HomeEvent> EventStore::History(base::Time since, std::string_view type) {
  std::vector<HomeEvent> out;
  if (dir_.empty()) {
    EventQuery q;
    q.Since = since;
    q.Type = std::string(type);
    out = Query(q);
    std::reverse(out.begin(), out.end());
  } else {
    Flush();
    std::string cutoff = dayName(since.Add(-std::chrono::hours(24)));
    for (const std::string& name : dayFiles().value_or({})) {
      if (stem(name) < cutoff) continue;
      readDayFile(base::JoinPath(dir_, name), [&](HomeEvent&& e) {
        if ((type.empty() || e.Type == type) && !(e.At < since)) out.push_back(std::move(e));
      });
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const HomeEvent& a, const HomeEvent& b) { return a.At < b.At; });
  return out;
}

int EventStore::Prune(base::Time now) {
  if (dir_.empty()) return 0;
  Flush();
  std::string cutoff = dayName(now.Add(-retention_));
  int deleted = 0;
  for (const std::string& name : dayFiles().value_or({}))
    if (stem(name) < cutoff && ops_.Remove(base::JoinPath(dir_, name)).ok()) ++deleted;
  return deleted;
}

std::map<std::string, std::int64_t> EventStore::Stats() {
  Flush();
  std::shared_lock<std::shared_mutex> g(mu_);
  return {{"duplicatesSkipped", dupes_},
          {"inMemory", static_cast<std::int64_t>(events_.size())},
          {"writeFailures", failures_},
          {"written", written_}};
}

std::uint64_t EventStore::Revision() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return revision_;
}

base::Status EventStore::Clear() {
  Flush();
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    events_.clear();
    seen_.clear();
    trimAt_ = trimBound();
    ++revision_;
  }
  if (dir_.empty()) return base::Ok();
  // Files left on disk must not pass for forgotten history: a listing or deletion error
  // is the answer, after every other file was deleted.
  base::Result<std::vector<std::string>> names = dayFiles();
  if (!names.ok()) return base::IsNotExist(names.error()) ? base::Ok() : base::Status(names.error());
  base::Status first;
  for (const std::string& name : *names) {
    base::Status st = ops_.Remove(base::JoinPath(dir_, name));
    if (!st.ok() && !base::IsNotExist(st.error()) && first.ok()) first = st;
  }
  return first;
}

}  // namespace tarvel::live
