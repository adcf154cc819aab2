/*
 * Runs commands as timed child processes, and supplies the data generators, digests and option
 * parsing that benchmark programs build on. A child is followed from spawn to reaping in one call,
 * which hands back its output, time and peak memory together. The generators draw from a Random
 * owned by the caller, so the order of the calls decides the bytes produced. Hashing passes its
 * OpenSSL context on to the function that formats the digest, which also frees it.
 */
#include "measure.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

extern char** environ;

namespace meridane::bench {

Outcome run_measured(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Only stdout is captured. Errors are discarded, and a child that reads its input gets end of
  // file at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Each entry must be NAME=value and replaces the inherited one. The '=' is part of the prefix,
  // so PATH= does not also remove a variable such as PATH_EXTRA.
  for (const auto& e : env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& v) { return v.starts_with(name); });
    env_text.push_back(e);
  }
  // The pointers are taken only once env_text is complete, because a later push_back could move
  // the strings they point into.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  Outcome outcome;
  if (rc != 0) {
    ::close(out_pipe[0]);
    return outcome;
  }
  char buf[4096];
  // The output is read to its end before waiting. A child that fills the pipe would otherwise
  // block on write and never exit.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;)
    outcome.out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, and a wait interrupted by a signal is simply
  // repeated.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  while (!outcome.out.empty() && (outcome.out.back() == '\n' || outcome.out.back() == ' '))
    outcome.out.pop_back();
  return outcome;
}

// values must not be empty. Sorting works on the function's own copy; 3, 1, 2 gives 2, and 1, 2,
// 3, 4 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Takes over the context and frees it, so the caller must not use it again. A SHA-256 digest of 32
// bytes becomes 64 characters.
std::string finish_hex(EVP_MD_CTX* sha) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(sha, digest, &size);
  EVP_MD_CTX_free(sha);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string random_bytes(std::size_t size, Random& rng) {
  // The spare 8 bytes let the last whole word be copied without a special case: size 10 writes at
  // 0 and 8, up to byte 16, and is then cut back to 10.
  std::string bytes(size + 8, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t w = rng.next();
    std::memcpy(bytes.data() + i, &w, 8);
  }
  bytes.resize(size);
  return bytes;
}

std::string random_text(std::size_t size, Random& rng) {
  static const std::array<const char*, 24> kWords{
      "const",  "function", "return", "export",  "import", "value", "state",  "render",
      "props",  "children", "await",  "async",   "this",   "null",  "length", "index",
      "module", "default",  "class",  "extends", "=>",     "{",     "}",      ";"};
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    const std::size_t words = 4 + rng.below(8);
    for (std::size_t i = 0; i < words; ++i) {
      text += kWords[rng.below(kWords.size())];
      if (rng.below(5) == 0) {
        text += '_';
        text += std::to_string(rng.below(4096));
      }
      text += ' ';
    }
    text += '\n';
  }
  // Whole lines overshoot the target, so the text is cut to the exact size, perhaps in the middle
  // of a word.
  text.resize(size);
  return text;
}

void write_random(const std::filesystem::path& path, std::size_t size, Random& rng) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // Pieces of at most 1 MiB keep memory use small however large the file is.
  for (std::size_t left = size; left > 0;) {
    const std::string piece = random_bytes(std::min<std::size_t>(left, 1 << 20), rng);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    left -= piece.size();
  }
}

std::string sha256_file(const std::filesystem::path& path) {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and fails, yet gcount still holds its bytes. A 2.5 MiB
  // file takes two full reads and one of half a MiB, and the next read gets 0 and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(sha, buf.data(), static_cast<std::size_t>(in.gcount()));
  return finish_hex(sha);
}

// o arrives holding the defaults, and each option given overwrites one of them. An unknown option,
// a missing value or too few files prints the usage and returns nullopt.
std::optional<SizeOptions> parse_size_options(int argc, char** argv, SizeOptions o,
                                              std::size_t min_files) {
  bool ok = argc % 2 == 1;  // every option has its value
  for (int i = 1; ok && i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--runs") {
      o.runs = std::stoi(value);
    } else if (opt == "--mib") {
      o.mib = std::stoul(value);
    } else if (opt == "--files") {
      o.files = std::stoul(value);
    } else if (opt == "--dir") {
      o.dir = value;
    } else {
      ok = false;
    }
  }
  if (ok && o.files >= min_files) return o;
  std::fprintf(stderr, "usage: %s [--runs 3] [--mib N] [--files N (%zu at least)] [--dir DIR]\n",
               argv[0], min_files);
  return std::nullopt;
}

}  // namespace meridane::bench
