// Installs an app-like bundle (about 300 MB in about 5,000 files, incompressible binaries and
// compressible text, zipped once) over loopback HTTPS from one in-process server, and times in
// the same run and in rotating order:
//   install_app  the command as the launcher runs it (download with hash, unzip, chmod, xattr,
//                marker), with the project's macOS stand-ins first on PATH
//   tool chain   curl -o, then sha256sum, then unzip, of the same archive into the same places
//   chain+sync   the same, then `sync -f` on the applications folder: what install_app does for
//                durability (one flush of the finished copy before the swap) at its plainest
// Each step runs as its own process; the clean-up between runs is not timed.
//
//   meridane-bench-install [--runs 3] [--mib 300] [--files 5000] [--dir DIR]
// With --dir the generated bundle and its zip are kept there and reused by the next run.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "support/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using meridane::bench::median;
using meridane::bench::Outcome;
using meridane::bench::run_measured;
using meridane::test::HttpsServer;

using meridane::bench::Random;
using meridane::bench::random_text;
using meridane::bench::sha256_file;
using meridane::bench::write_random;

void write_text(const fs::path& path, std::size_t size, Random& rng) {
  const std::string text = random_text(size, rng);
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(size));
}

// What measure finds under a folder. The source tree gives the expected pair, and each installed
// copy must match it.
struct Bundle {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

// Half the bytes in a few large binaries, a fifth in many medium ones, the rest in small text.
void make_bundle(const fs::path& app, std::size_t mib, std::size_t files) {
  // The seed is fixed and one generator runs through all the files, so the order of the add calls
  // decides what each file holds.
  Random rng(0x5EEDF00Dull);
  const double total = static_cast<double>(mib << 20);
  // A share of the total, varied by up to half either way when `vary`.
  auto bytes = [&](double share, bool vary) {
    const double factor = vary ? 0.5 + static_cast<double>(rng.below(100)) / 100.0 : 1.0;
    return static_cast<std::size_t>(total * share * factor);
  };
  // The parent folders come first because std::ofstream does not create them.
  auto add = [&](const fs::path& rel, std::size_t size, bool text) {
    fs::create_directories((app / rel).parent_path());
    text ? write_text(app / rel, size, rng) : write_random(app / rel, size, rng);
  };
  fs::create_directories(app / "Contents");
  std::ofstream(app / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?>\n<plist><dict><key>CFBundleShortVersionString</key>"
         "<string>1.0</string></dict></plist>\n";
  // Weights, not sizes: they add up to 150 and share half of the total. With 300 MiB the first
  // file gets 0.5 * 40 / 150 of it, which is 40 MiB.
  const std::array<double, 8> large{40, 30, 25, 20, 15, 10, 6, 4};
  double large_sum = 0;
  for (double w : large) large_sum += w;
  for (std::size_t i = 0; i < large.size(); ++i) {
    const std::size_t size = bytes(0.5 * large[i] / large_sum, false);
    add(i == 0 ? fs::path("Contents/MacOS/Torvane")
               : fs::path("Contents/Frameworks/Part" + std::to_string(i) +
                          ".framework/Versions/A/Part" + std::to_string(i)),
        size, false);
  }
  // With 5000 files this gives 500 medium and 5000 - 500 - 8 - 1 = 4491 small ones, the 1 being
  // Info.plist. The subtraction is unsigned, so files must be large enough to cover the other
  // counts.
  const std::size_t medium = files / 10;
  const std::size_t small = files - medium - large.size() - 1;
  for (std::size_t i = 0; i < medium; ++i) {
    // Forty assets share a folder, so asset499 lands in d12. With the default sizes each is about
    // 123 KiB before the variation, and each small text below about 20 KiB.
    add("Contents/Resources/assets/d" + std::to_string(i / 40) + "/asset" + std::to_string(i) +
            ".bin",
        bytes(0.2 / static_cast<double>(medium), true), false);
  }
  for (std::size_t i = 0; i < small; ++i) {
    add("Contents/Resources/app/m" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".js",
        bytes(0.3 / static_cast<double>(small), true), true);
  }
}

// An error ends the walk instead of throwing, so a folder that was never created counts as zero
// files and fails the comparison with the expected bundle.
Bundle measure(const fs::path& app) {
  Bundle b;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(app, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) {
      ++b.files;
      b.bytes += it->file_size();
    }
  }
  return b;
}

// A file that cannot be opened reads as an empty string, so a missing marker simply fails the
// comparison in main.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Figures of one contender. The three vectors grow together, one entry for each run that passed
// its checks, so equal indexes belong to the same run.
struct Series {
  std::vector<double> seconds;
  std::vector<double> rss;
  std::vector<std::array<double, 3>> phases;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = meridane::bench::parse_size_options(
      argc, argv, {.runs = 3, .mib = 300, .files = 5000, .dir = {}});
  if (!options) return 2;
  const int runs = options->runs;
  const std::size_t mib = options->mib, files = options->files;
  fs::path dir = options->dir;
  // The client is looked up beside this executable, whatever the current directory is.
  const fs::path self_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string client = (self_dir / "meridane-bench-install-client").string();
  const fs::path shims = fs::path(MERIDANE_SOURCE_DIR) / "tools/macos-shims";
  bool own_dir = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "meridane-bench-install-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
    own_dir = true;
  }
  // The sizes are part of both names, so bundles of different sizes can share one --dir without
  // being mistaken for each other.
  const std::string key = std::to_string(mib) + "MiB-" + std::to_string(files);
  const fs::path source = dir / ("source-" + key), zip = dir / ("torvane-" + key + ".zip");
  // The archive gets its final name only after zip has succeeded, so its presence means that the
  // source tree was finished as well. Without it the tree may be half written, and is removed and
  // built again.
  if (!fs::exists(zip)) {
    std::fprintf(stderr, "generating %zu MiB in %zu files...\n", mib, files);
    fs::remove_all(source);
    make_bundle(source / "Torvane.app", mib, files);
    std::fprintf(stderr, "zipping...\n");
    // zip runs inside the source folder so that the entries start with Torvane.app. The paths
    // travel as $1 and $2 rather than inside the command text, so spaces or quotes in them do no
    // harm.
    const Outcome zipped =
        run_measured({"/bin/sh", "-c", "cd \"$1\" && zip -q -r -X -y \"$2\" Torvane.app", "sh",
                      source.string(), (dir / "partial.zip").string()});
    if (!zipped.ok) {
      std::fprintf(stderr, "zip failed\n");
      return 1;
    }
    fs::rename(dir / "partial.zip", zip);
  }
  // Counted from the disk rather than taken from the options, since the sizes are rounded and
  // varied when the bundle is made.
  const Bundle expected = measure(source / "Torvane.app");
  const std::string digest = sha256_file(zip);
  const double zip_mb = static_cast<double>(fs::file_size(zip)) / 1e6;
  std::fprintf(stderr, "bundle: %zu files, %.0f MB; zip %.0f MB\n", expected.files,
               static_cast<double>(expected.bytes) / 1e6, zip_mb);

  HttpsServer server;
  server.serve_file("/downloads/torvane/macos", zip);
  const std::string ca = HttpsServer::ca_file().string();
  const std::string url = server.base_url() + "/downloads/torvane/macos";
  const fs::path apps = dir / "Applications", tmp = dir / "tmp";
  const fs::path archive = tmp / "torvane.zip";
  // Only the install_app client gets this PATH. The fallback keeps a null getenv result out of the
  // string.
  const std::string path_env = "PATH=" + shims.string() + ":" +
                               (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  const char* names[] = {"install_app", "tool chain", "chain+sync"};
  constexpr int kContenders = 3;
  std::map<std::string, Series> results;
  bool all_ok = true;
  for (int r = 0; r < runs; ++r) {
    // Run 0 goes install_app, tool chain, chain+sync; run 1 starts with tool chain and run 2 with
    // chain+sync. Over three runs each contender takes each place once.
    for (int k = 0; k < kContenders; ++k) {
      const std::string name = names[(k + r) % kContenders];  // rotate who goes first
      // Every contender starts from empty folders. The sync after this writes out what is still
      // pending, so that one contender's leftovers are not flushed during the next one's time.
      fs::remove_all(apps);
      fs::remove_all(tmp);
      fs::create_directories(apps);
      fs::create_directories(tmp);
      ::sync();
      Outcome total;
      std::array<double, 3> phases{};
      bool right = true;
      if (name == "install_app") {
        total = run_measured(
            {client, server.base_url(), url, ca, apps.string(), tmp.string(), digest}, {path_env});
        // The client prints times since its start, and the subtractions turn them into durations.
        // They go from the last to the first because each needs its predecessor unchanged: 2, 5, 6
        // becomes 2, 3, 1.
        std::sscanf(total.out.c_str(), "%lf %lf %lf", &phases[0], &phases[1], &phases[2]);
        phases[2] -= phases[1];
        phases[1] -= phases[0];
        right = total.ok;
      } else {
        const Outcome curl =
            run_measured({"curl", "-sS", "--cacert", ca, "-o", archive.string(), url});
        const Outcome sum = run_measured({"sha256sum", archive.string()});
        const Outcome unzip =
            run_measured({"unzip", "-o", "-q", archive.string(), "-d", apps.string()});
        // Stays as constructed for the plain tool chain, and its ok is looked at only for
        // chain+sync.
        Outcome flush;
        if (name == "chain+sync") flush = run_measured({"sync", "-f", apps.string()});
        phases = {curl.seconds, sum.seconds, unzip.seconds + flush.seconds};
        total.seconds = curl.seconds + sum.seconds + unzip.seconds + flush.seconds;
        // The steps run one after another, so their times add up but the peak is the largest one,
        // not the sum. The flush is left out of the peak.
        total.peak_rss_mib = std::max({curl.peak_rss_mib, sum.peak_rss_mib, unzip.peak_rss_mib});
        // sha256sum prints the digest first and the file name after it, so the first 64 characters
        // are the hex to compare.
        right = curl.ok && sum.ok && unzip.ok && sum.out.substr(0, 64) == digest &&
                (name != "chain+sync" || flush.ok);
      }
      // install_app adds its version marker, "1.0".
      const bool marked = name == "install_app";
      if (marked && read_text(apps / "Torvane.app/.installed_version") != "1.0") right = false;
      const Bundle got = measure(apps / "Torvane.app");
      // The marker accounts for one more file and three more bytes in the install_app copy.
      right = right && got.files == expected.files + (marked ? 1 : 0) &&
              got.bytes == expected.bytes + (marked ? 3 : 0);
      // A failed run adds no figures and the loop goes on. The exit status is still 1 at the end.
      if (!right) {
        std::fprintf(stderr, "%s failed on run %d: %s\n", name.c_str(), r + 1, total.out.c_str());
        all_ok = false;
        continue;
      }
      Series& s = results[name];
      s.seconds.push_back(total.seconds);
      s.rss.push_back(total.peak_rss_mib);
      s.phases.push_back(phases);
      std::fprintf(stderr, "  run %d %-11s %6.2f s  (%.2f + %.2f + %.2f)  %6.1f MiB RSS\n", r + 1,
                   name.c_str(), total.seconds, phases[0], phases[1], phases[2],
                   total.peak_rss_mib);
    }
  }
  fs::remove_all(apps);
  fs::remove_all(tmp);

  std::printf("\nbundle %zu files, %.0f MB; archive %.0f MB; %d runs each\n", expected.files,
              static_cast<double>(expected.bytes) / 1e6, zip_mb, runs);
  std::printf("%-11s  %8s  %8s  %9s  %s\n", "contender", "median s", "best s", "peak RSS",
              "median phases (s)");
  for (const char* name : names) {
    const Series& s = results[name];
    if (s.seconds.empty()) continue;
    std::array<std::vector<double>, 3> ph;
    for (const auto& p : s.phases)
      for (std::size_t i = 0; i < 3; ++i) ph[i].push_back(p[i]);
    // The phase columns do not line up between contenders: install_app hashes while it downloads,
    // so its second phase is unzip, whereas the chains have sha256sum there and unzip in the
    // third.
    const bool ours = std::string(name) == "install_app";
    std::printf("%-11s  %8.2f  %8.2f  %5.1f MiB  %s %.2f, %s %.2f, %s %.2f\n", name,
                median(s.seconds), *std::min_element(s.seconds.begin(), s.seconds.end()),
                median(s.rss), ours ? "download+verify" : "curl -o", median(ph[0]),
                ours ? "unzip" : "sha256sum", median(ph[1]),
                ours ? "chmod+xattr+marker+flush+swap"
                     : (std::string(name) == "chain+sync" ? "unzip+sync" : "unzip"),
                median(ph[2]));
  }
  if (results.count("install_app") && results.count("tool chain")) {
    std::printf("install_app / tool chain = %.2f (goal <= 1.10)\n",
                median(results["install_app"].seconds) / median(results["tool chain"].seconds));
  }
  if (results.count("install_app") && results.count("chain+sync")) {
    std::printf("install_app / chain+sync = %.2f (both durable)\n",
                median(results["install_app"].seconds) / median(results["chain+sync"].seconds));
  }
  // Only the temporary folder made by this process is removed, never one given with --dir.
  if (own_dir) fs::remove_all(dir);
  return all_ok ? 0 : 1;
}
