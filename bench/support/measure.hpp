// What the benchmarks share: running a program as its own process with its time and peak RSS
// taken, medians, SHA-256 digests in hex, and the bytes of the bundles they generate.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The generated bundles' bytes: xorshift, so that a seed gives the same bundle on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : x_(seed | 1) {}
  std::uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t x_;
};

// Incompressible bytes, as a binary's are to deflate.
std::string random_bytes(std::size_t size, Random& rng);
// Script-like text: compresses about as well as the code and markup inside real bundles.
std::string random_text(std::size_t size, Random& rng);
// random_bytes at `path` (its folders made), written a megabyte at a time: a binary may be a
// fifth of the bundle.
void write_random(const std::filesystem::path& path, std::size_t size, Random& rng);
// Lower-case hex SHA-256 of a file's bytes.
std::string sha256_file(const std::filesystem::path& path);

// What the benchmarks that generate a bundle take: [--runs N] [--mib N] [--files N] [--dir DIR].
struct SizeOptions {
  int runs = 3;
  std::size_t mib = 0;
  std::size_t files = 0;
  std::filesystem::path dir;  // empty: a fresh temporary folder, removed at the end
};

// The options read over `defaults`; nothing, after the usage on standard error, for an unknown
// option, one without its value, or fewer files than `min_files`.
std::optional<SizeOptions> parse_size_options(int argc, char** argv, SizeOptions defaults,
                                              std::size_t min_files = 1);

// Finalises `sha` (which it frees) and gives the digest in lower-case hex.
std::string finish_hex(EVP_MD_CTX* sha);

}  // namespace meridane::bench
