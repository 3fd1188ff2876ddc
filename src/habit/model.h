// The habit model learns from a person's own device actions which action is likely now:
// at this half-hour of this kind of day (weekday or weekend), right after the action just
// taken, and how often each action happens at all. Three log-probability features give
// one score per known action through three learned weights; actions are ranked by their
// softmax probability and each prediction names its reason.
//
// An action is one opaque text key (device id, "|", action name), compared byte-wise.
// Everything here is pure computation: no files, no clock, no locks. A Model is
// immutable once Train returns it and may be read from several threads at once. Its
// JSON form travels between hub nodes and is kept in the hub's model file, so it is
// fixed: every map is written even when empty, tables as two arrays of 48 numbers.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"

namespace tarvel::habit {

// One observed action. Its wall clock (hour, minute, weekday) is read in the offset the
// time carries.
struct Sample {
  base::Time At;       // "at"
  std::string Action;  // "action"
};
void jsonFields(base::JsonRecord& r, Sample& s);

// Held-out accuracy measured at training; both shares rounded to three decimals.
struct Eval {
  int N = 0;         // "n"
  double Top1 = 0;   // "top1"
  double Top3 = 0;   // "top3"
};
void jsonFields(base::JsonRecord& r, Eval& e);

inline constexpr int kSlots = 48;
inline constexpr double kDefaultHalfLife = 21;

// A trained model. Slot and Total always have the same keys; Follow never maps an
// action to itself. Slot tables are 2 rows (weekday, weekend) of 48 half-hours.
struct Model {
  int Version = 1;                                         // "version"
  base::Time TrainedAt;                                    // "trainedAt", UTC
  int Samples = 0;                                         // "samples"
  double HalfLife = kDefaultHalfLife;                      // "halfLifeDays"
  std::map<std::string, std::vector<std::vector<double>>> Slot;  // "slot"
  std::map<std::string, std::map<std::string, double>> Follow;   // "follow"
  std::map<std::string, double> Total;                     // "total"
  std::vector<double> W = {1, 1, 0.3};                     // "w": time, follow, prior
  habit::Eval Eval;                                        // "eval"

  // At least 20 samples and a non-empty Total.
  bool Ready() const { return Samples >= 20 && !Total.empty(); }
  // Whether the tables have the shapes the model relies on (a decoded file may not).
  bool WellFormed() const;
};
void jsonFields(base::JsonRecord& r, Model& m);

struct Prediction {
  std::string Action;  // "action"
  double P = 0;        // "p", rounded to three decimals
  std::string Reason;  // "reason": "after", "time" or "often"
};
void jsonFields(base::JsonRecord& r, Prediction& p);

// Trains a model from samples in any order, decayed to now. A half-life of 0 or less
// (or not a number) means 21 days. From 40 samples on, the weights are fitted on the
// second quarter and the accuracy measured on the newest quarter.
Model Train(const std::vector<Sample>& samples, base::Time now, double halfLifeDays);

// The at most k most likely actions at now, given the recent samples (oldest first);
// the action just taken is never predicted again. An empty Total gives none.
std::vector<Prediction> Predict(const Model& m, base::Time now, const std::vector<Sample>& history, int k);

// The pieces of a prediction, for checks against a reference: the sorted vocabulary,
// each action's score, its feature row (time, follow, prior) and softmax probability
// before rounding, at time t after the previous action prev ("" for none).
struct Scored {
  std::vector<std::string> Keys;
  std::vector<double> Scores;
  std::vector<std::array<double, 3>> Rows;
  std::vector<double> P;
};
Scored Score(const Model& m, base::Time t, const std::string& prev);

// The action just taken before t (within 15 minutes, inclusive), or "".
std::string PrevOf(const std::vector<Sample>& history, base::Time t);

// x rounded to three decimals, halves away from zero.
double Round3(double x);

}  // namespace tarvel::habit
