// Benchmark of the live engine on the store's change path: light toggles of the lab's
// synthetic home replayed through the store, once with no listener and once with the
// live engine registered (its event log writing day files in a temporary directory and
// one event handler), in the same run. Prints the changes per second of both, their
// ratio, and the time from the start of applying a change to the last handler receiving
// the event derived from it (p50, p99, max).
//
//   live_bench [toggles=20000] [rounds=3]
//
// Each round plays the toggles through a fresh store of each kind; the best round of
// each kind counts, so one slow moment of a shared machine does not decide the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "replay/replay.h"
#include "store/store.h"

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

// The case: the synthetic home, then its lights toggled one after another, 100 ms apart.
replay::Case toggles(int n) {
  replay::Case c;
  c.Name = "live-bench";
  c.Start = base::Time::Unix(1700000000);
  c.Initial = replay::SyntheticHome();
  std::vector<std::string> lights;
  for (const ha::State& s : *c.Initial.States)
    if (s.entity_id.rfind("light.", 0) == 0) lights.push_back(s.entity_id);
  std::vector<bool> on(lights.size(), false);
  for (int i = 0; i < n; ++i) {
    std::size_t k = static_cast<std::size_t>(i) % lights.size();
    on[k] = !on[k];
    replay::Step s;
    s.At.value = std::chrono::milliseconds(100) * (i + 1);
    s.Entity = lights[k];
    s.State = on[k] ? "on" : "off";
    c.Steps.push_back(std::move(s));
  }
  return c;
}

struct Run {
  double seconds = 0;
  std::vector<double> latencyUs;  // one per change that reached the handler
};

// Plays the case through a new store; with an engine when dir is not empty.
Run play(const replay::Case& c, const std::string& dir) {
  base::Logger log(base::DiscardSink());
  std::unique_ptr<store::Store> st = store::Store::New(nullptr, log);
  store::ReplaySink sink(st.get());
  live::EnginePtr engine;
  Clock::time_point received;
  int handled = 0;
  if (!dir.empty()) {
    live::EngineParts parts;
    parts.log = log;
    parts.events = std::make_shared<live::EventStore>(base::JoinPath(dir, "events"));
    engine = live::NewEngine(std::move(parts));
    engine->OnEvent([&](const live::HomeEvent&) {
      received = Clock::now();
      ++handled;
    });
    st->Listen(engine.get());
  }
  replay::Player player(c, &sink);
  Run r;
  r.latencyUs.reserve(c.Steps.size());
  auto start = Clock::now();
  while (!player.Done()) {
    int before = handled;
    auto t0 = Clock::now();
    if (!player.Step().ok()) std::abort();
    if (handled > before) r.latencyUs.push_back(std::chrono::duration<double, std::micro>(received - t0).count());
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (engine) engine->events().Flush();
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: live_bench [toggles=20000] [rounds=3]\n");
    return 2;
  }
  replay::Case c = toggles(n);
  Run alone, engine;
  for (int i = 0; i < rounds; ++i) {
    base::Result<base::TempDir> dir = base::TempDir::Make("live-bench-");
    if (!dir.ok()) {
      std::fprintf(stderr, "live_bench: %s\n", dir.error().message().c_str());
      return 1;
    }
    Run a = play(c, "");
    Run e = play(c, dir->path());
    if (i == 0 || a.seconds < alone.seconds) alone = std::move(a);
    if (i == 0 || e.seconds < engine.seconds) engine = std::move(e);
  }
  double rateAlone = n / alone.seconds, rateEngine = n / engine.seconds;
  std::printf("light toggles: %d, best of %d rounds\n", n, rounds);
  std::printf("store alone:          %10.0f changes/s\n", rateAlone);
  std::printf("store + live engine:  %10.0f changes/s (events delivered: %zu)\n", rateEngine, engine.latencyUs.size());
  std::printf("ratio:                %10.2f (aim: at least 0.25)\n", rateEngine / rateAlone);
  std::printf("change to last handler: p50 %.1f us, p99 %.1f us, max %.1f us (aim: p99 under 500 us)\n",
              percentile(engine.latencyUs, 0.50), percentile(engine.latencyUs, 0.99),
              percentile(engine.latencyUs, 1.0));
  return 0;
}
