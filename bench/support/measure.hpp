// What the download and install benchmarks share: running a program as its own process with its
// time and peak RSS taken, medians, and SHA-256 digests in hex.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace meridane::bench {

struct Outcome {
  double seconds = 0;
  double peak_rss_mib = 0;
  std::string out;  // standard output, trailing blanks and newlines trimmed
  bool ok = false;  // started and exited 0
};

// Runs argv[0] (found on PATH) with standard input from /dev/null, standard output captured and
// standard error discarded; `env` entries ("NAME=value") replace or add to the environment. The
// peak RSS comes from wait4, so each measured thing must run as a process of its own.
Outcome run_measured(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {});

double median(std::vector<double> values);

// Finalises `sha` (which it frees) and gives the digest in lower-case hex.
std::string finish_hex(EVP_MD_CTX* sha);

}  // namespace meridane::bench
