// Helpers shared by the guardian's tests: a home to set by hand and a log recorder.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "guardian/home.h"

namespace tarvel::guardian::testing {

// A HomeView whose every answer the test sets. Not for use from several threads at once.
class FakeHome : public HomeView {
 public:
  base::Time now = base::Time::Unix(1767225600);  // 2026-01-01T00:00:00Z
  base::TimeZone zone;
  bool ready = true;
  bool connected = true;
  std::map<std::string, ha::State> states;
  std::map<std::string, std::string> rooms;      // entity id to room id
  std::map<std::string, std::string> roomNames;  // room id to name
  std::map<std::string, std::string> platforms;  // entity id to platform
  std::vector<live::HomeEvent> events;           // any order
  std::string mode = "home";

  // Sets the entity's state, changed now (or at `changed`), with a friendly name.
  ha::State& Set(const std::string& id, const std::string& state, base::Json attrs = base::Json::Object()) {
    ha::State& s = states[id];
    if (s.state != state || s.last_changed.IsZero()) s.last_changed = now;
    s.entity_id = id;
    s.state = state;
    if (!attrs.Find("friendly_name")) attrs.Set("friendly_name", id + " name");
    s.attributes = std::move(attrs);
    return s;
  }
  void Advance(base::Duration d) { now = now.Add(d); }

  base::Time Now() const override { return now; }
  base::TimeZone Zone() const override { return zone; }
  bool Ready() const override { return ready; }
  bool Connected() const override { return connected; }
  std::vector<ha::State> RawStates(const std::function<bool(const ha::State&)>& keep = {}) const override {
    std::vector<ha::State> out;
    for (const auto& [id, s] : states)
      if (!keep || keep(s)) out.push_back(s);
    return out;
  }
  std::optional<ha::State> RawState(const std::string& id) const override {
    auto it = states.find(id);
    return it == states.end() ? std::nullopt : std::optional<ha::State>(it->second);
  }
  std::string RoomOf(const std::string& id) const override { return lookup(rooms, id, ""); }
  std::string RoomName(const std::string& room) const override { return lookup(roomNames, room, room); }
  std::string PlatformOf(const std::string& id) const override { return lookup(platforms, id, ""); }
  std::vector<live::HomeEvent> Events(const live::EventQuery& q) const override {
    std::vector<live::HomeEvent> out;
    for (const live::HomeEvent& e : events)
      if (!(e.At < q.Since)) out.push_back(e);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.At > b.At; });
    return out;
  }
  std::string HomeMode() const override { return mode; }

 private:
  static std::string lookup(const std::map<std::string, std::string>& m, const std::string& k, std::string dflt) {
    auto it = m.find(k);
    return it == m.end() ? dflt : it->second;
  }
};

// Keeps every log record.
class LogRecorder : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    std::lock_guard<std::mutex> g(mu_);
    records_.push_back(r);
  }
  std::vector<base::LogRecord> Records() const {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }
  // How many records have this message.
  int Count(const std::string& message) const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(),
                                          [&](const base::LogRecord& r) { return r.message == message; }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::LogRecord> records_;
};

// A logger and the recorder behind it.
struct RecordedLog {
  std::shared_ptr<LogRecorder> sink = std::make_shared<LogRecorder>();
  base::Logger log{sink};
};

}  // namespace tarvel::guardian::testing
