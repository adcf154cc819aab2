#pragma once
// Tests that race two things at spread delays (an install and a removal, a kill and an update)
// exist for the attempts where timing puts one inside the other. Where a delay lands depends on
// how busy the machine is, so a fixed set of delays can miss every such attempt, and the test
// would pass having shown nothing. These tests count what each attempt came to, require every
// outcome they exist for, and while one is missing go on with another round of delays, wider and
// between the earlier ones, a bounded number of times.

#include <chrono>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace meridane::test {

// `count` delays from 0 to `widest`, denser near the start: the i-th at widest·(i/count)².
inline std::vector<std::chrono::microseconds> quadratic_delays(std::chrono::microseconds widest,
                                                               int count) {
  std::vector<std::chrono::microseconds> out;
  for (int i = 0; i < count; ++i)
    out.push_back(widest * i * i / (static_cast<long long>(count) * count));
  return out;
}

// Round `round` of a race's delays. Round 0 is `first` (ascending), as given; round r reaches r + 1
// times as far, and each of its points is moved part of the way towards the next, by a fraction
// that differs from round to round, so that no round repeats a delay of an earlier one.
inline std::vector<std::chrono::microseconds> delays_for_round(
    std::span<const std::chrono::microseconds> first, int round) {
  if (round == 0 || first.empty()) return {first.begin(), first.end()};
  double whole = 0;
  const double shift = std::modf(round * 0.618034, &whole);  // the golden ratio's fractional part
  std::vector<std::chrono::microseconds> out;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto gap = i + 1 < first.size() ? first[i + 1] - first[i]
                     : i > 0              ? first[i] - first[i - 1]
                                          : first[i];
    const auto moved =
        first[i] + std::chrono::duration_cast<std::chrono::microseconds>(gap * shift);
    out.push_back(moved * (round + 1));
  }
  return out;
}

// What the attempts of a race came to. An outcome counts for every wanted one it begins with, so
// that "overlap: the removal refused" counts for "overlap".
class RaceTally {
 public:
  explicit RaceTally(std::vector<std::string> wanted) : wanted_(std::move(wanted)) {}

  void add(const std::string& outcome) {
    ++counts_[outcome];
    ++attempts_;
  }

  // An outcome that begins with `wanted` came at least once.
  bool seen(const std::string& wanted) const {
    for (const auto& [outcome, n] : counts_)
      if (outcome.starts_with(wanted)) return true;
    return false;
  }

  // Every wanted outcome came at least once.
  bool complete() const { return missing().empty(); }

  // The wanted outcomes that never came, comma-separated.
  std::string missing() const {
    std::string out;
    for (const auto& w : wanted_)
      if (!seen(w)) out += (out.empty() ? "" : ", ") + w;
    return out;
  }

  // "12 attempts: old launcher ×3, new launcher ×9".
  std::string summary() const {
    std::string out = std::to_string(attempts_) + " attempts:";
    const char* sep = " ";
    for (const auto& [outcome, n] : counts_) {
      out += sep + outcome + " ×" + std::to_string(n);
      sep = ", ";
    }
    return out;
  }

 private:
  std::vector<std::string> wanted_;
  std::map<std::string, int> counts_;
  int attempts_ = 0;
};

}  // namespace meridane::test
