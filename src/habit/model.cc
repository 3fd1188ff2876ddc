#include "habit/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvel::habit {

namespace {

using Table = std::vector<std::vector<double>>;

constexpr std::int64_t kFollowNs = 900LL * 1000000000LL;  // 15 minutes, inclusive

Table emptyTable() { return Table(2, std::vector<double>(kSlots, 0.0)); }

int dayKind(const base::Time& t) {
  int wd = t.ToCivil().weekday;
  return wd == 0 || wd == 6 ? 1 : 0;
}

int slotOf(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return (c.hour * 60 + c.minute) / 30;
}

// Hours of a duration as a real, the way the hub's other durations read: the whole hours
// plus the rest as a fraction.
double hoursOf(base::Duration d) {
  constexpr std::int64_t hour = 3600LL * 1000000000LL;
  std::int64_t ns = d.count();
  return static_cast<double>(ns / hour) + static_cast<double>(ns % hour) / (60 * 60 * 1e9);
}

bool earlier(const Sample& a, const Sample& b) { return a.At < b.At; }

Model count(const std::vector<Sample>& samples, std::size_t n, base::Time now, double halfLife) {
  Model m;
  m.Samples = static_cast<int>(n);
  m.HalfLife = halfLife;
  for (std::size_t i = 0; i < n; i++) {
    const Sample& s = samples[i];
    double age = hoursOf(now.Sub(s.At)) / 24;
    if (age < 0) age = 0;
    double w = std::pow(0.5, age / halfLife);
    auto it = m.Slot.find(s.Action);
    if (it == m.Slot.end()) it = m.Slot.emplace(s.Action, emptyTable()).first;
    it->second[dayKind(s.At)][slotOf(s.At)] += w;
    m.Total[s.Action] += w;
    if (i > 0) {
      const Sample& p = samples[i - 1];
      if (s.At.Sub(p.At).count() <= kFollowNs && p.Action != s.Action) m.Follow[p.Action][s.Action] += w;
    }
  }
  return m;
}

struct Prepared {
  std::vector<std::string> keys;
  double total = 0;
  Table sum = emptyTable();
};

Prepared prep(const Model& m) {
  Prepared p;
  for (const auto& [key, table] : m.Slot) {
    p.keys.push_back(key);
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < kSlots; c++) p.sum[r][c] += table[r][c];
  }
  std::sort(p.keys.begin(), p.keys.end());
  for (const auto& [key, v] : m.Total) p.total += v;
  return p;
}

double smooth(const Table& t, int c, int s) {
  int lo = (s + 47) % kSlots, hi = (s + 1) % kSlots;
  return t[c][s] + 0.5 * (t[c][lo] + t[c][hi]) + 0.25 * t[1 - c][s];
}

std::array<double, 3> features(const Model& m, const std::string& a, const base::Time& t, const std::string& prev,
                               const Prepared& p) {
  const double k = static_cast<double>(p.keys.size());
  int c = dayKind(t), s = slotOf(t);
  double own = 0;
  if (auto it = m.Slot.find(a); it != m.Slot.end()) own = smooth(it->second, c, s);
  double time = std::log((own + 0.1) / (smooth(p.sum, c, s) + 0.1 * k));
  double follow = 0;
  if (!prev.empty()) {
    if (auto it = m.Follow.find(prev); it != m.Follow.end() && !it->second.empty()) {
      double sum = 0, v = 0;
      for (const auto& [b, x] : it->second) sum += x;
      if (auto f = it->second.find(a); f != it->second.end()) v = f->second;
      follow = std::log((v + 0.1) / (sum + 0.1 * k));
    }
  }
  double total = 0;
  if (auto it = m.Total.find(a); it != m.Total.end()) total = it->second;
  double prior = std::log((total + 0.1) / (p.total + 0.1 * k));
  return {time, follow, prior};
}

std::vector<double> softmax(const std::vector<double>& xs) {
  double mx = -std::numeric_limits<double>::infinity();
  for (double x : xs) mx = std::max(mx, x);
  std::vector<double> out(xs.size());
  double sum = 0;
  for (std::size_t i = 0; i < xs.size(); i++) {
    out[i] = std::exp(xs[i] - mx);
    sum += out[i];
  }
  for (double& x : out) x /= sum;
  return out;
}

struct Example {
  std::vector<std::array<double, 3>> rows;
  std::size_t truth = 0;
};

void fitWeights(Model& m, const std::vector<Sample>& fit, std::vector<Sample> hist) {
  std::vector<Example> exs;
  for (const Sample& s : fit) {
    std::string prev = PrevOf(hist, s.At);
    Scored sc = Score(m, s.At, prev);
    auto it = std::lower_bound(sc.Keys.begin(), sc.Keys.end(), s.Action);
    if (it != sc.Keys.end() && *it == s.Action)
      exs.push_back({std::move(sc.Rows), static_cast<std::size_t>(it - sc.Keys.begin())});
    hist.push_back(s);
  }
  if (exs.empty()) return;
  for (int pass = 0; pass < 60; pass++) {
    std::array<double, 3> g = {0, 0, 0};
    for (const Example& ex : exs) {
      std::vector<double> sc(ex.rows.size());
      for (std::size_t k = 0; k < ex.rows.size(); k++)
        sc[k] = m.W[0] * ex.rows[k][0] + m.W[1] * ex.rows[k][1] + m.W[2] * ex.rows[k][2];
      std::vector<double> p = softmax(sc);
      for (std::size_t k = 0; k < ex.rows.size(); k++) {
        double d = k == ex.truth ? p[k] - 1 : p[k];
        for (int l = 0; l < 3; l++) g[l] += ex.rows[k][l] * d;
      }
    }
    for (int l = 0; l < 3; l++)
      m.W[l] = std::clamp(m.W[l] - 0.05 * g[l] / static_cast<double>(exs.size()), 0.0, 5.0);
  }
}

Eval evaluate(const Model& m, const std::vector<Sample>& test, std::vector<Sample> hist) {
  Eval e;
  e.N = static_cast<int>(test.size());
  int top1 = 0, top3 = 0;
  for (const Sample& s : test) {
    std::vector<Prediction> ps = Predict(m, s.At, hist, 3);
    for (std::size_t i = 0; i < ps.size(); i++) {
      if (ps[i].Action != s.Action) continue;
      top3++;
      if (i == 0) top1++;
      break;
    }
    hist.push_back(s);
  }
  if (e.N > 0) {
    e.Top1 = Round3(static_cast<double>(top1) / e.N);
    e.Top3 = Round3(static_cast<double>(top3) / e.N);
  }
  return e;
}

}  // namespace

void jsonFields(base::JsonRecord& r, Sample& s) { r.Name("habit.Sample").Field("at", s.At).Field("action", s.Action); }

void jsonFields(base::JsonRecord& r, Eval& e) {
  r.Name("habit.Eval").Field("n", e.N).Field("top1", e.Top1).Field("top3", e.Top3);
}

void jsonFields(base::JsonRecord& r, Model& m) {
  r.Name("habit.Model")
      .Field("version", m.Version)
      .Field("trainedAt", m.TrainedAt)
      .Field("samples", m.Samples)
      .Field("halfLifeDays", m.HalfLife)
      .Field("slot", m.Slot)
      .Field("follow", m.Follow)
      .Field("total", m.Total)
      .Field("w", m.W)
      .Field("eval", m.Eval);
}

void jsonFields(base::JsonRecord& r, Prediction& p) {
  r.Name("habit.Prediction").Field("action", p.Action).Field("p", p.P).Field("reason", p.Reason);
}

bool Model::WellFormed() const {
  if (W.size() != 3) return false;
  for (const auto& [key, t] : Slot) {
    if (t.size() != 2 || t[0].size() != kSlots || t[1].size() != kSlots) return false;
    if (Total.find(key) == Total.end()) return false;
  }
  return Slot.size() == Total.size();
}

double Round3(double x) { return std::round(x * 1000) / 1000; }

std::string PrevOf(const std::vector<Sample>& history, base::Time t) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (!(it->At < t)) continue;
    if (t.Sub(it->At).count() > kFollowNs) return "";
    return it->Action;
  }
  return "";
}

Scored Score(const Model& m, base::Time t, const std::string& prev) {
  Prepared p = prep(m);
  Scored out;
  for (const std::string& a : p.keys) {
    std::array<double, 3> row = features(m, a, t, prev, p);
    out.Scores.push_back(m.W[0] * row[0] + m.W[1] * row[1] + m.W[2] * row[2]);
    out.Rows.push_back(row);
  }
  out.P = softmax(out.Scores);
  out.Keys = std::move(p.keys);
  return out;
}

std::vector<Prediction> Predict(const Model& m, base::Time now, const std::vector<Sample>& history, int k) {
  std::vector<Prediction> out;
  if (m.Total.empty() || k <= 0) return out;
  std::string prev = PrevOf(history, now);
  Scored sc = Score(m, now, prev);
  std::vector<std::size_t> order(sc.Keys.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sc.P[a] > sc.P[b]; });
  for (std::size_t i : order) {
    if (static_cast<int>(out.size()) >= k) break;
    const std::string& a = sc.Keys[i];
    if (a == prev) continue;
    const auto& [time, follow, prior] = sc.Rows[i];
    double seen = 0;
    if (!prev.empty())
      if (auto f = m.Follow.find(prev); f != m.Follow.end())
        if (auto g = f->second.find(a); g != f->second.end()) seen = g->second;
    std::string reason = "often";
    if (!prev.empty() && seen > 0 && follow - prior > std::log(2.0) && follow - prior >= time - prior)
      reason = "after";
    else if (time - prior > std::log(1.5))
      reason = "time";
    out.push_back({a, Round3(sc.P[i]), reason});
  }
  return out;
}

Model Train(const std::vector<Sample>& samples, base::Time now, double halfLifeDays) {
  std::vector<Sample> s = samples;
  std::stable_sort(s.begin(), s.end(), earlier);
  if (!(halfLifeDays > 0)) halfLifeDays = kDefaultHalfLife;
  Model m = count(s, s.size(), now, halfLifeDays);
  const std::size_t n = s.size();
  if (n >= 40) {
    const std::size_t h = n / 2, q = 3 * n / 4;
    Model fit = count(s, h, s[h].At, halfLifeDays);
    fitWeights(fit, std::vector<Sample>(s.begin() + h, s.begin() + q), std::vector<Sample>(s.begin(), s.begin() + h));
    Model ev = count(s, q, s[q].At, halfLifeDays);
    ev.W = fit.W;
    m.Eval = evaluate(ev, std::vector<Sample>(s.begin() + q, s.end()), std::vector<Sample>(s.begin(), s.begin() + q));
    m.W = fit.W;
  }
  m.TrainedAt = now.UTC();
  return m;
}

}  // namespace tarvel::habit
