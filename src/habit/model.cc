/*
 * Learns which action a person is likely to take next from timestamped samples, and predicts the
 * top actions, each with a reason. Train adds decayed sample weights per action in three tables:
 * by kind of day and half-hour slot, by action pair following within 15 minutes, and in total.
 * Scoring turns these counts into three log-share features per action, weighs them with W and
 * applies softmax. With enough samples, Train also fits W on a middle slice and measures accuracy
 * on the last quarter, each time counting only earlier samples.
 */
#include "habit/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvel::habit {

namespace {

using Table = std::vector<std::vector<double>>;

// The follow window; a gap of exactly 15 minutes still counts.
constexpr std::int64_t kFollowNs = 900LL * 1000000000LL;  // 15 minutes, inclusive

// Row 0 is for weekdays and row 1 for weekends, each with one cell per half-hour slot.
Table emptyTable() { return Table(2, std::vector<double>(kSlots, 0.0)); }

// Where a time falls: the kind of day and the half-hour slot.
struct When {
  int c = 0, s = 0;
};

When whenOf(const base::Time& t) {
  base::Time::Civil civil = t.ToCivil();
  int wd = civil.weekday;
  // Weekday 0 or 6 goes to row 1 and other days to row 0; 13:45 falls in slot (13*60+45)/30 = 27.
  return {wd == 0 || wd == 6 ? 1 : 0, (civil.hour * 60 + civil.minute) / 30};
}

// Hours of a duration as a real, the way the hub's other durations read: the whole hours
// plus the rest as a fraction.
double hoursOf(base::Duration d) {
  constexpr std::int64_t hour = 3600LL * 1000000000LL;
  std::int64_t ns = d.count();
  // Integer division keeps the whole hours exact, and the remainder becomes the fraction: 90
  // minutes gives 1 + 0.5 = 1.5.
  return static_cast<double>(ns / hour) + static_cast<double>(ns % hour) / (60 * 60 * 1e9);
}

bool earlier(const Sample& a, const Sample& b) { return a.At < b.At; }

// Only the first n samples are counted, which lets Train build models of a prefix; the samples are
// expected in time order so that neighbours form follow pairs.
Model count(const std::vector<Sample>& samples, std::size_t n, base::Time now, double halfLife) {
  Model m;
  m.Samples = static_cast<int>(n);
  m.HalfLife = halfLife;
  for (std::size_t i = 0; i < n; i++) {
    const Sample& s = samples[i];
    // Age is in days, and samples from the future count as new. With a 14-day half-life, a sample
    // 14 days old weighs 0.5 and one 28 days old weighs 0.25.
    double age = hoursOf(now.Sub(s.At)) / 24;
    if (age < 0) age = 0;
    double w = std::pow(0.5, age / halfLife);
    auto it = m.Slot.find(s.Action);
    if (it == m.Slot.end()) it = m.Slot.emplace(s.Action, emptyTable()).first;
    const When at = whenOf(s.At);
    it->second[at.c][at.s] += w;
    m.Total[s.Action] += w;
    // Only the directly preceding sample can start a follow pair, and an action never counts as
    // following itself.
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

// keys is sorted so every score vector has the same order and fitWeights can find an action by
// binary search. sum adds all actions' tables cell by cell.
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
  // lo is s+47 modulo kSlots, which for a 48-slot day is the slot before s, so midnight's
  // neighbours wrap around. The cell counts in full, each neighbour counts half, and the same slot
  // on the other kind of day counts a quarter.
  int lo = (s + 47) % kSlots, hi = (s + 1) % kSlots;
  return t[c][s] + 0.5 * (t[c][lo] + t[c][hi]) + 0.25 * t[1 - c][s];
}

std::array<double, 3> features(const Model& m, const std::string& a, When w, const std::string& prev,
                               const Prepared& p) {
  const double k = static_cast<double>(p.keys.size());
  int c = w.c, s = w.s;
  double own = 0;
  if (auto it = m.Slot.find(a); it != m.Slot.end()) own = smooth(it->second, c, s);
  // Each feature is the log of an action's share with 0.1 added per action, so an unseen action
  // still gets a finite value. Own 2, all actions 7.7 and three keys give log(2.1 / 8.0).
  double time = std::log((own + 0.1) / (smooth(p.sum, c, s) + 0.1 * k));
  double follow = 0;
  // Without a previous action, or without follow counts from it, follow stays 0.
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

// out[i] = exp(xs[i] - max) / sum; out may be xs.
void softmaxInto(const double* xs, std::size_t n, double* out) {
  double mx = -std::numeric_limits<double>::infinity();
  // Subtracting the largest score keeps exp from overflowing. In-place use works because the
  // maximum is taken before any write, and out[i] is written from xs[i] alone.
  for (std::size_t i = 0; i < n; i++) mx = std::max(mx, xs[i]);
  double sum = 0;
  for (std::size_t i = 0; i < n; i++) {
    out[i] = std::exp(xs[i] - mx);
    sum += out[i];
  }
  for (std::size_t i = 0; i < n; i++) out[i] /= sum;
}

std::vector<double> softmax(const std::vector<double>& xs) {
  std::vector<double> out(xs.size());
  softmaxInto(xs.data(), xs.size(), out.data());
  return out;
}

// Scores every action of the model at t after prev, with the model's sums made once.
Scored scoreWith(const Model& m, const Prepared& p, base::Time t, const std::string& prev) {
  Scored out;
  const When w = whenOf(t);
  out.Scores.reserve(p.keys.size());
  out.Rows.reserve(p.keys.size());
  for (const std::string& a : p.keys) {
    std::array<double, 3> row = features(m, a, w, prev, p);
    // The feature rows are kept beside the scores so predictions can give reasons and fitWeights
    // can reuse them.
    out.Scores.push_back(m.W[0] * row[0] + m.W[1] * row[1] + m.W[2] * row[2]);
    out.Rows.push_back(row);
  }
  out.P = softmax(out.Scores);
  out.Keys = p.keys;
  return out;
}

// The fitting examples: each one's feature rows (three values per action, all examples
// in one array) and the index of the action that happened.
struct Examples {
  std::vector<double> rows;
  std::vector<std::size_t> start, size, truth;
};

// hist is taken by value and grows with each fit sample, so every example's previous action comes
// from samples before it.
void fitWeights(Model& m, const std::vector<Sample>& fit, std::vector<Sample> hist) {
  Examples exs;
  const Prepared p = prep(m);
  for (const Sample& s : fit) {
    std::string prev = PrevOf(hist, s.At);
    // Features depend only on the counts, so scoring with the current W here serves only to
    // collect rows.
    Scored sc = scoreWith(m, p, s.At, prev);
    auto it = std::lower_bound(sc.Keys.begin(), sc.Keys.end(), s.Action);
    // A fit sample whose action the model never counted has no row to be the truth, so it is
    // skipped.
    if (it != sc.Keys.end() && *it == s.Action) {
      exs.start.push_back(exs.rows.size());
      exs.size.push_back(sc.Rows.size());
      exs.truth.push_back(static_cast<std::size_t>(it - sc.Keys.begin()));
      for (const auto& row : sc.Rows) exs.rows.insert(exs.rows.end(), row.begin(), row.end());
    }
    hist.push_back(s);
  }
  if (exs.start.empty()) return;
  std::size_t widest = 0;
  for (std::size_t n : exs.size) widest = std::max(widest, n);
  std::vector<double> pr(widest);
  // Runs sixty passes of full-batch gradient descent on softmax cross-entropy. Each action's
  // features are weighted by its probability, minus 1 for the action that happened. The step is
  // 0.05 times the mean gradient, clamped so every weight stays within 0 to 5.
  for (int pass = 0; pass < 60; pass++) {
    std::array<double, 3> g = {0, 0, 0};
    const double w0 = m.W[0], w1 = m.W[1], w2 = m.W[2];
    for (std::size_t e = 0; e < exs.start.size(); e++) {
      const double* rows = exs.rows.data() + exs.start[e];
      const std::size_t n = exs.size[e];
      for (std::size_t k = 0; k < n; k++) pr[k] = w0 * rows[3 * k] + w1 * rows[3 * k + 1] + w2 * rows[3 * k + 2];
      softmaxInto(pr.data(), n, pr.data());
      for (std::size_t k = 0; k < n; k++) {
        double d = k == exs.truth[e] ? pr[k] - 1 : pr[k];
        for (int l = 0; l < 3; l++) g[l] += rows[3 * k + l] * d;
      }
    }
    for (int l = 0; l < 3; l++)
      m.W[l] = std::clamp(m.W[l] - 0.05 * g[l] / static_cast<double>(exs.start.size()), 0.0, 5.0);
  }
}

std::vector<Prediction> predictWith(const Model& m, const Prepared& p, base::Time now,
                                    const std::vector<Sample>& history, int k);

Eval evaluate(const Model& m, const std::vector<Sample>& test, std::vector<Sample> hist) {
  Eval e;
  const Prepared p = prep(m);
  e.N = static_cast<int>(test.size());
  int top1 = 0, top3 = 0;
  for (const Sample& s : test) {
    // predictWith leaves out the previous action itself, so top-3 counts over at most three other
    // actions.
    std::vector<Prediction> ps = predictWith(m, p, s.At, hist, 3);
    for (std::size_t i = 0; i < ps.size(); i++) {
      if (ps[i].Action != s.Action) continue;
      top3++;
      if (i == 0) top1++;
      break;
    }
    hist.push_back(s);
  }
  if (e.N > 0) {
    // Accuracy is rounded to three places: 7 hits out of 10 gives 0.7.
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
  // A model is usable only with three weights, every table two rows of kSlots cells, and the same
  // keys in Slot and Total.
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
    // History is expected in time order. Samples at or after t are skipped, and the latest earlier
    // one counts only within the follow window, so a 16-minute gap gives "".
    if (t.Sub(it->At).count() > kFollowNs) return "";
    return it->Action;
  }
  return "";
}

Scored Score(const Model& m, base::Time t, const std::string& prev) { return scoreWith(m, prep(m), t, prev); }

namespace {

std::vector<Prediction> predictWith(const Model& m, const Prepared& p, base::Time now,
                                    const std::vector<Sample>& history, int k) {
  std::vector<Prediction> out;
  if (m.Total.empty() || k <= 0) return out;
  std::string prev = PrevOf(history, now);
  Scored sc = scoreWith(m, p, now, prev);
  std::vector<std::size_t> order(sc.Keys.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  // stable_sort keeps actions with equal probabilities in key order, which is sorted order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sc.P[a] > sc.P[b]; });
  for (std::size_t i : order) {
    if (static_cast<int>(out.size()) >= k) break;
    const std::string& a = sc.Keys[i];
    // The previous action is never predicted again, although its probability still takes part in
    // the softmax.
    if (a == prev) continue;
    const auto& [time, follow, prior] = sc.Rows[i];
    double seen = 0;
    if (!prev.empty())
      if (auto f = m.Follow.find(prev); f != m.Follow.end())
        if (auto g = f->second.find(a); g != f->second.end()) seen = g->second;
    std::string reason = "often";
    // "after" needs an observed follow and a follow feature more than twice the prior share, and
    // at least as far above the prior as the time feature. Failing that, "time" needs a slot share
    // over 1.5 times the prior, and otherwise the reason is "often".
    if (!prev.empty() && seen > 0 && follow - prior > std::log(2.0) && follow - prior >= time - prior)
      reason = "after";
    else if (time - prior > std::log(1.5))
      reason = "time";
    out.push_back({a, Round3(sc.P[i]), reason});
  }
  return out;
}

}  // namespace

std::vector<Prediction> Predict(const Model& m, base::Time now, const std::vector<Sample>& history, int k) {
  // Checked here too, so an empty model never builds its sums.
  if (m.Total.empty() || k <= 0) return {};
  return predictWith(m, prep(m), now, history, k);
}

Model Train(const std::vector<Sample>& samples, base::Time now, double halfLifeDays) {
  std::vector<Sample> s = samples;
  // The stable sort keeps samples with equal times in input order. A non-positive or NaN half-life
  // falls back to kDefaultHalfLife.
  std::stable_sort(s.begin(), s.end(), earlier);
  if (!(halfLifeDays > 0)) halfLifeDays = kDefaultHalfLife;
  Model m = count(s, s.size(), now, halfLifeDays);
  const std::size_t n = s.size();
  // With 40 samples, h is 20 and q is 30. Weights are fitted on samples 20 to 29 against counts of
  // the first 20 as of sample 20, then evaluated on samples 30 to 39 against counts of the first
  // 30. The returned model counts all samples and takes the fitted weights; with fewer than 40
  // samples, W and Eval keep the model's starting values.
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
