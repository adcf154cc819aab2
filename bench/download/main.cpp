// Serves archives of 256 MiB and 1 GiB over loopback HTTPS from one in-process server and times,
// in the same run and in rotating order, three ways of fetching, storing and hashing them:
//   client     download_archive, one event per chunk into a counting sink
//   reference  a bare libcurl program that writes and hashes each chunk
//   pipeline   curl | tee FILE | sha256sum
//   cut        (with --cut-every MIB) download_archive against the same archive with every
//              response cut after MIB MiB, the rest asked for where each response stopped
// Each runs as its own process, so its peak RSS comes from wait4. Every archive is served with an
// ETag and byte ranges, so client and cut differ only by the cuts.
//
//   meridane-bench-download [--sizes 256,1024] [--runs 3] [--dir DIR] [--chunk-bytes N]
//                           [--cut-every MIB]

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "support/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using meridane::bench::finish_hex;
using meridane::bench::median;
using meridane::bench::Outcome;
using meridane::bench::run_measured;
using meridane::test::HttpsServer;

// Writes `mib` MiB of pseudo-random bytes and gives their SHA-256.
std::string make_archive(const fs::path& path, std::size_t mib) {
  std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ mib;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  FILE* f = std::fopen(path.c_str(), "wb");
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    std::fwrite(block.data(), 1, block.size() * sizeof(std::uint64_t), f);
    EVP_DigestUpdate(sha, block.data(), block.size() * sizeof(std::uint64_t));
  }
  std::fclose(f);
  return finish_hex(sha);
}

struct Series {
  std::vector<double> seconds;
  std::vector<double> rss;
  std::string note;  // the client's event count
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{256, 1024};
  int runs = 3;
  fs::path dir;
  std::string chunk_bytes;  // empty: the download's own default
  std::uint64_t cut_every = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--sizes") {
      sizes.clear();
      std::stringstream ss(value);
      for (std::string item; std::getline(ss, item, ',');) sizes.push_back(std::stoul(item));
    } else if (opt == "--runs") {
      runs = std::stoi(value);
    } else if (opt == "--dir") {
      dir = value;
    } else if (opt == "--chunk-bytes") {
      chunk_bytes = value;
    } else if (opt == "--cut-every") {
      cut_every = std::stoull(value) << 20;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sizes 256,1024] [--runs 3] [--dir DIR] [--chunk-bytes N] "
                   "[--cut-every MIB]\n",
                   argv[0]);
      return 2;
    }
  }
  const fs::path self_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string client = (self_dir / "meridane-bench-download-client").string();
  const std::string reference = (self_dir / "meridane-bench-download-reference").string();
  bool own_dir = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "meridane-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
    own_dir = true;
  }
  fs::create_directories(dir);

  HttpsServer server;
  const std::string ca = HttpsServer::ca_file().string();
  std::map<std::size_t, std::string> digests;
  for (std::size_t mib : sizes) {
    const fs::path file = dir / ("archive-" + std::to_string(mib) + ".bin");
    std::fprintf(stderr, "preparing %zu MiB...\n", mib);
    digests[mib] = make_archive(file, mib);
    const HttpsServer::Reply whole{.etag = "\"bench-" + std::to_string(mib) + "\"", .ranges = true};
    server.serve_file("/downloads/bench/" + std::to_string(mib), file, whole);
    HttpsServer::Reply cut = whole;
    cut.cut_every = cut_every;
    server.serve_file("/downloads/bench-cut/" + std::to_string(mib), file, cut);
  }

  std::vector<std::string> names = {"client", "reference", "pipeline"};
  if (cut_every > 0) names.push_back("cut");
  const std::size_t contenders = names.size();
  std::map<std::size_t, std::map<std::string, Series>> results;
  bool all_ok = true;
  for (std::size_t mib : sizes) {
    const std::string url = server.base_url() + "/downloads/bench/" + std::to_string(mib);
    const std::string target = (dir / "target.zip").string();
    for (int r = 0; r < runs; ++r) {
      for (std::size_t k = 0; k < contenders; ++k) {
        const std::string name = names[(k + r) % contenders];  // rotate who goes first
        std::vector<std::string> cmd;
        if (name == "client" || name == "cut") {
          const std::string cut_url =
              server.base_url() + "/downloads/bench-cut/" + std::to_string(mib);
          cmd = {client, name == "cut" ? cut_url : url, ca, target, digests[mib]};
          if (!chunk_bytes.empty()) cmd.push_back(chunk_bytes);
        }
        if (name == "reference") cmd = {reference, url, ca, target};
        if (name == "pipeline")
          cmd = {"/bin/sh", "-c", "curl -sS --cacert \"$1\" \"$2\" | tee \"$3\" | sha256sum",
                 "sh",      ca,   url,
                 target};
        const Outcome o = run_measured(cmd);
        fs::remove(target);
        const bool verified = name == "client" || name == "cut";
        const bool right = o.ok && (verified || o.out.substr(0, 64) == digests[mib]);
        if (!right) {
          std::fprintf(stderr, "%s failed for %zu MiB: %s\n", name.c_str(), mib, o.out.c_str());
          all_ok = false;
          continue;
        }
        Series& s = results[mib][name];
        s.seconds.push_back(o.seconds);
        s.rss.push_back(o.peak_rss_mib);
        if (verified) s.note = o.out + " events";
        std::fprintf(stderr, "  %4zu MiB run %d %-9s %6.2f s  %6.1f MiB RSS\n", mib, r + 1,
                     name.c_str(), o.seconds, o.peak_rss_mib);
      }
    }
  }

  std::printf("\n%8s  %-9s  %11s  %11s  %9s  %s\n", "size", "contender", "median MB/s", "best MB/s",
              "peak RSS", "");
  std::map<std::size_t, double> client_rss;
  for (std::size_t mib : sizes) {
    const double bytes = static_cast<double>(mib) * 1048576.0;
    std::map<std::string, double> rate;
    for (const std::string& name : names) {
      const Series& s = results[mib][name];
      if (s.seconds.empty()) continue;
      rate[name] = bytes / median(s.seconds) / 1e6;
      const double best = bytes / *std::min_element(s.seconds.begin(), s.seconds.end()) / 1e6;
      std::printf("%4zu MiB  %-9s  %11.0f  %11.0f  %6.1f MiB  %s\n", mib, name.c_str(), rate[name],
                  best, median(s.rss), s.note.c_str());
      if (name == "client") client_rss[mib] = median(s.rss);
    }
    if (rate.count("client") && rate.count("reference") && rate.count("pipeline")) {
      std::printf("%4zu MiB  client / reference = %.2f   client / pipeline = %.2f\n", mib,
                  rate["client"] / rate["reference"], rate["client"] / rate["pipeline"]);
    }
    if (rate.count("cut") && rate.count("client")) {
      // What the server sent for the cut downloads: every response runs from its requested byte
      // to the next cut or the end, so the request log gives it exactly.
      const std::string path = "/downloads/bench-cut/" + std::to_string(mib);
      const auto size = static_cast<std::uint64_t>(mib) << 20;
      std::uint64_t served = 0, requests = 0;
      for (const auto& seen : server.requests()) {
        if (seen.target != path) continue;
        std::uint64_t first = 0;
        const auto range = seen.headers.find("Range");
        if (range != seen.headers.end()) first = std::stoull(range->second.substr(6));
        served += std::min(size, first + cut_every) - first;
        ++requests;
      }
      const double runs_done = static_cast<double>(results[mib]["cut"].seconds.size());
      std::printf(
          "%4zu MiB  cut every %llu MiB: %.1f requests a download, bytes / uncut = %.3f, "
          "rate / uncut = %.2f\n",
          mib, static_cast<unsigned long long>(cut_every >> 20),
          static_cast<double>(requests) / runs_done,
          static_cast<double>(served) / runs_done / static_cast<double>(size),
          rate["cut"] / rate["client"]);
    }
  }
  if (client_rss.size() >= 2) {
    std::printf("client peak RSS growth from %zu MiB to %zu MiB: %+.1f MiB\n",
                client_rss.begin()->first, client_rss.rbegin()->first,
                client_rss.rbegin()->second - client_rss.begin()->second);
  }
  if (own_dir) fs::remove_all(dir);
  return all_ok ? 0 : 1;
}
