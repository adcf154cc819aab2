// An update by patch set against an update from the full archive, over loopback HTTPS from one
// in-process server. Version 1.0 of an app-like bundle (incompressible binaries and compressible
// text, a few large files, links) and version 2.0 (small edits inside about 70 files, a few files
// added and removed, a mode change, a retargeted link) are published as the download service
// does: both archives, both file lists, the patch set from 1.0 to 2.0, its delta index, and an
// unsigned manifest naming 2.0's archive and index. Timed in the same run and in rotating order:
//   delta update   from a fresh 1.0 installed by install_app: the manifest read (what the page
//                  does before it offers the update), then install_app, which goes by the patch set
//   full update    from the same fresh 1.0: install_app without the manifest read, so the archive
//   empty install  install_app of 2.0 into an empty folder
// Each measured step runs as its own process (time and peak RSS); the setup of 1.0 is not timed.
//
//   meridane-bench-delta [--runs 3] [--mib 200] [--files 4500] [--dir DIR]
// With --dir the generated versions, archives and patch set are kept there and reused.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "measure.hpp"
#include "product/delta_index.hpp"
#include "product/file_list.hpp"
#include "product/patch_set.hpp"
#include "support/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using meridane::Json;
using meridane::bench::median;
using meridane::bench::Outcome;
using meridane::bench::run_measured;
using meridane::test::HttpsServer;

using meridane::bench::Random;
using meridane::bench::random_bytes;
using meridane::bench::random_text;
using meridane::bench::sha256_file;
using meridane::bench::write_random;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Member {
  std::string path;  // relative to the bundle
  bool text = false;
};

struct Generated {
  std::vector<Member> large, medium, small;
};

void link(const fs::path& app, const std::string& rel, const std::string& target) {
  fs::create_directories((app / rel).parent_path());
  fs::create_directory_symlink(target, app / rel);
}

std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\"?>\n<plist><dict><key>CFBundleShortVersionString</key><string>" +
         version + "</string></dict></plist>\n";
}

// Half the bytes in a few large binaries (the largest a fifth of the whole), a fifth in many
// medium ones, the rest in small text; framework-style links, a helper script.
Generated make_bundle(const fs::path& app, std::size_t mib, std::size_t files) {
  Random rng(0x5EEDF00Dull);
  Generated g;
  const double total = static_cast<double>(mib << 20);
  auto bytes = [&](double share, bool vary) {
    const double factor = vary ? 0.5 + static_cast<double>(rng.below(100)) / 100.0 : 1.0;
    return std::max<std::size_t>(64, static_cast<std::size_t>(total * share * factor));
  };
  write_bytes(app / "Contents/Info.plist", info_plist("1.0"));
  write_bytes(app / "Contents/Resources/bin/helper.sh", "#!/bin/sh\nexec \"$@\"\n");
  const std::array<double, 8> large{40, 20, 12, 10, 8, 5, 3, 2};
  for (std::size_t i = 0; i < large.size(); ++i) {
    const std::string part = "Part" + std::to_string(i);
    const std::string rel = i == 0
                                ? "Contents/MacOS/Torvane"
                                : "Contents/Frameworks/" + part + ".framework/Versions/A/" + part;
    write_random(app / rel, bytes(0.5 * large[i] / 100.0, false), rng);
    g.large.push_back({rel, false});
    if (i > 0) {
      const std::string fw = "Contents/Frameworks/" + part + ".framework/";
      link(app, fw + "Versions/Current", "A");
      fs::create_symlink("Versions/Current/" + part, app / (fw + part));
    }
  }
  link(app, "Contents/Resources/current", "app/m0");
  const std::size_t medium = files / 10;
  const std::size_t small = files - medium - large.size() - 2;
  for (std::size_t i = 0; i < medium; ++i) {
    const std::string rel = "Contents/Resources/assets/d" + std::to_string(i / 40) + "/asset" +
                            std::to_string(i) + ".bin";
    write_random(app / rel, bytes(0.2 / static_cast<double>(medium), true), rng);
    g.medium.push_back({rel, false});
  }
  for (std::size_t i = 0; i < small; ++i) {
    const std::string rel =
        "Contents/Resources/app/m" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".js";
    write_bytes(app / rel, random_text(bytes(0.3 / static_cast<double>(small), true), rng));
    g.small.push_back({rel, true});
  }
  return g;
}

// Small edits spread through the file, `share` of its bytes: mostly overwrites, some insertions
// (which shift what follows) and a few deletions, as a rebuild of one module leaves them.
std::size_t edit_file(const fs::path& path, bool text, double share, Random& rng) {
  std::string data = read_text(path);
  const auto budget =
      std::max<std::size_t>(32, static_cast<std::size_t>(share * static_cast<double>(data.size())));
  std::size_t spent = 0;
  while (spent < budget) {
    const std::size_t len = std::min(budget - spent, 16 + rng.below(4096));
    const std::size_t at = rng.below(data.size() - std::min(len, data.size()) + 1);
    const std::string fresh = text ? random_text(len, rng) : random_bytes(len, rng);
    switch (rng.below(8)) {
      case 0:
      case 1:
        data.insert(at, fresh);
        break;
      case 2:
        data.erase(at, std::min(len, data.size() - at));
        break;
      default:
        data.replace(at, std::min(len, data.size() - at), fresh);
    }
    spent += len;
  }
  write_bytes(path, data);
  return spent;
}

struct Changes {
  std::size_t edited = 0, edited_bytes = 0, added = 0, removed = 0;
};

// Version 2.0 from a copy of 1.0.
Changes make_second_version(const fs::path& app, const Generated& g) {
  Random rng(0xC0FFEEull);
  Changes c;
  write_bytes(app / "Contents/Info.plist", info_plist("2.0"));
  ++c.edited;
  std::vector<Member> picked = g.large;
  auto pick = [&](const std::vector<Member>& from, std::size_t n) {
    std::set<std::size_t> seen;
    while (seen.size() < std::min(n, from.size())) seen.insert(rng.below(from.size()));
    for (std::size_t i : seen) picked.push_back(from[i]);
  };
  pick(g.medium, 21);
  pick(g.small, 40);
  // About 2 % of the bundle's bytes change, spread over the picked files in proportion to size.
  std::uintmax_t whole = 0, picked_bytes = 0;
  for (const auto* group : {&g.large, &g.medium, &g.small})
    for (const Member& m : *group) whole += fs::file_size(app / m.path);
  for (const Member& m : picked) picked_bytes += fs::file_size(app / m.path);
  const double share = 0.02 * static_cast<double>(whole) / static_cast<double>(picked_bytes);
  for (const Member& m : picked) {
    c.edited_bytes += edit_file(app / m.path, m.text, share, rng);
    ++c.edited;
  }
  // Removed: a few scripts and an asset the edits did not touch.
  for (const Member* m : {&g.small[1], &g.small[2], &g.small[3], &g.medium[1]}) {
    if (fs::remove(app / m->path)) ++c.removed;
  }
  write_bytes(app / "Contents/Resources/app/m0/added0.js", random_text(6000, rng));
  write_bytes(app / "Contents/Resources/app/m0/added1.js", random_text(12000, rng));
  write_bytes(app / "Contents/Resources/app/new/added2.js", random_text(3000, rng));
  write_bytes(app / "Contents/Resources/assets/new/added3.bin", random_bytes(200000, rng));
  c.added = 4;
  fs::permissions(app / "Contents/Resources/bin/helper.sh", fs::perms(0755));
  fs::remove(app / "Contents/Resources/current");
  fs::create_directory_symlink("app/m1", app / "Contents/Resources/current");
  return c;
}

struct Bundle {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

Bundle measure(const fs::path& app) {
  Bundle b;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(app, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) {
      ++b.files;
      b.bytes += it->file_size();
    }
  }
  return b;
}

bool zip_tree(const fs::path& parent, const fs::path& out) {
  const fs::path partial = out.string() + ".partial";
  fs::remove(partial);
  const Outcome zipped =
      run_measured({"/bin/sh", "-c", "cd \"$1\" && zip -q -r -X -y \"$2\" Torvane.app", "sh",
                    parent.string(), partial.string()});
  if (!zipped.ok) return false;
  fs::rename(partial, out);
  return true;
}

// The publisher's list of a version, packed as the download service serves it.
bool write_list(const fs::path& app, const fs::path& out) {
  auto list = meridane::list_tree(app);
  if (!list) {
    std::fprintf(stderr, "list_tree: %s\n", list.error().c_str());
    return false;
  }
  auto packed = meridane::pack_file_list(*list);
  if (!packed) {
    std::fprintf(stderr, "pack_file_list: %s\n", packed.error().c_str());
    return false;
  }
  write_bytes(out, *packed);
  return true;
}

struct Series {
  std::vector<double> seconds, rss, downloaded;
};

constexpr std::array<const char*, 3> kContenders = {"delta update", "full update", "empty install"};

// Where one size of generated data is kept below the bench's folder.
struct Paths {
  fs::path data, v1, v2, zip1, zip2, list1, list2, patch, ready;
};

Paths paths_for(const fs::path& dir, std::size_t mib, std::size_t files) {
  const fs::path data = dir / (std::to_string(mib) + "MiB-" + std::to_string(files));
  return {data,
          data / "v1",
          data / "v2",
          data / "torvane-1.0.zip",
          data / "torvane-2.0.zip",
          data / "files-1.0.json.zst",
          data / "files-2.0.json.zst",
          data / "from-1.0.patch",
          data / "ready.json"};
}

// Both versions, their archives and the patch set, made once and reused while "ready" vouches for
// them; what 2.0 changes, as that file recorded it.
std::optional<Changes> prepare(const Paths& p, std::size_t mib, std::size_t files) {
  if (!fs::exists(p.ready)) {
    fs::remove_all(p.data);
    std::fprintf(stderr, "generating %zu MiB in %zu files...\n", mib, files);
    const Generated g = make_bundle(p.v1 / "Torvane.app", mib, files);
    fs::copy(p.v1, p.v2, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const Changes changes = make_second_version(p.v2 / "Torvane.app", g);
    std::fprintf(stderr, "zipping both...\n");
    if (!zip_tree(p.v1, p.zip1) || !zip_tree(p.v2, p.zip2)) {
      std::fprintf(stderr, "zip failed\n");
      return std::nullopt;
    }
    std::fprintf(stderr, "making the patch set...\n");
    if (auto made = meridane::make_patch_set(p.v1 / "Torvane.app", p.v2 / "Torvane.app", p.patch);
        !made) {
      std::fprintf(stderr, "make_patch_set: %s\n", made.error().c_str());
      return std::nullopt;
    }
    write_bytes(p.ready, Json{{"edited", changes.edited},
                              {"edited_bytes", changes.edited_bytes},
                              {"added", changes.added},
                              {"removed", changes.removed}}
                             .dump());
  }
  // Listed apart from the rest, so that data generated before the lists were packed serves on.
  if (!fs::exists(p.list1) || !fs::exists(p.list2)) {
    std::fprintf(stderr, "listing both...\n");
    if (!write_list(p.v1 / "Torvane.app", p.list1) || !write_list(p.v2 / "Torvane.app", p.list2))
      return std::nullopt;
  }
  const Json facts = Json::parse(read_text(p.ready));
  return Changes{facts["edited"], facts["edited_bytes"], facts["added"], facts["removed"]};
}

// What the download service would serve, and how many bytes each path sends.
struct Published {
  std::string base, url1, url2;
  std::map<std::string, std::uintmax_t> sizes;
};

Published publish(HttpsServer& server, const Paths& p, const std::string& sha2) {
  Published site{server.base_url(), {}, {}, {}};
  site.url1 = site.base + "/downloads/torvane/1.0/macos";
  site.url2 = site.base + "/downloads/torvane/macos";
  auto serve = [&](const std::string& path, const fs::path& file) {
    server.serve_file(path, file);
    site.sizes[path] = fs::file_size(file);
    return site.base + path;
  };
  serve("/downloads/torvane/1.0/macos", p.zip1);
  serve("/downloads/torvane/macos", p.zip2);
  auto described = [&](const std::string& path, const fs::path& file) {
    return meridane::DescribedFile{serve(path, file), fs::file_size(file), sha256_file(file)};
  };
  const meridane::DeltaIndex index{
      "2.0",
      described("/downloads/torvane/2.0/files.json.zst", p.list2),
      {{"1.0", described("/downloads/torvane/1.0/files.json.zst", p.list1),
        described("/downloads/torvane/2.0/from-1.0.patch", p.patch)}}};
  write_bytes(p.data / "delta.json", meridane::delta_index_text(index));
  const std::string index_url = serve("/downloads/torvane/2.0/delta.json", p.data / "delta.json");
  const Json manifest = {{"torvane",
                          {{"version", "2.0"},
                           {"sha256_mac", sha2},
                           {"download_url", site.url2},
                           {"delta_url_mac", index_url},
                           {"sha256_delta_mac", sha256_file(p.data / "delta.json")},
                           {"size_delta_mac", fs::file_size(p.data / "delta.json")}}}};
  server.serve_bytes("/downloads/version.json", manifest.dump());
  site.sizes["/downloads/version.json"] = manifest.dump().size();
  return site;
}

// What every run needs: the server and what it publishes, the client, and the folders it installs
// into.
struct Contest {
  HttpsServer& server;
  const Published& site;
  std::string client, path_env;
  fs::path apps, tmp;
  std::string sha1, sha2;
  Bundle b2;
};

Outcome client_run(const Contest& c, const char* mode, const std::string& url,
                   const std::string& sha, const char* version) {
  return run_measured({c.client, mode, c.site.base, url, HttpsServer::ca_file().string(),
                       c.apps.string(), c.tmp.string(), sha, version},
                      {c.path_env});
}

// Bytes of every response since request `from`, and whether the archive was among them.
std::uintmax_t downloaded_since(const Contest& c, std::size_t from, bool& archive) {
  const auto seen = c.server.requests();
  std::uintmax_t total = 0;
  archive = false;
  for (std::size_t i = from; i < seen.size(); ++i) {
    const std::string path = seen[i].target.substr(0, seen[i].target.find('?'));
    const auto size = c.site.sizes.find(path);
    if (seen[i].method == "GET" && size != c.site.sizes.end()) total += size->second;
    if (path == "/downloads/torvane/macos") archive = true;
  }
  return total;
}

// One contender's timed step from a fresh start; false when it failed or made the wrong copy.
bool run_contender(const Contest& c, const std::string& name, int r,
                   std::map<std::string, Series>& results) {
  fs::remove_all(c.apps);
  fs::remove_all(c.tmp);
  fs::create_directories(c.apps);
  fs::create_directories(c.tmp);
  if (name != "empty install") {
    const Outcome setup = client_run(c, "full", c.site.url1, c.sha1, "1.0");
    if (!setup.ok || read_text(c.apps / "Torvane.app/.installed_version") != "1.0") {
      std::fprintf(stderr, "installing 1.0 failed before %s on run %d\n", name.c_str(), r + 1);
      return false;
    }
  }
  ::sync();
  const std::size_t before = c.server.requests().size();
  const Outcome total =
      client_run(c, name == "delta update" ? "delta" : "full", c.site.url2, c.sha2, "2.0");
  bool archive = false;
  const std::uintmax_t bytes = downloaded_since(c, before, archive);
  // The right copy, marker included; a delta update that fell back to the archive is no
  // figure for the patch set.
  const Bundle got = measure(c.apps / "Torvane.app");
  const bool right = total.ok && read_text(c.apps / "Torvane.app/.installed_version") == "2.0" &&
                     got.files == c.b2.files + 1 && got.bytes == c.b2.bytes + 3 &&
                     archive == (name != "delta update");
  if (!right) {
    std::fprintf(stderr, "%s failed on run %d (archive fetched: %s): %s\n", name.c_str(), r + 1,
                 archive ? "yes" : "no", total.out.c_str());
    return false;
  }
  // The client's own high-water mark: see client.cpp for why not wait4's.
  double manifest_s = 0, done_s = 0, rss = -1;
  std::size_t events = 0;
  std::sscanf(total.out.c_str(), "%lf %lf %zu %lf", &manifest_s, &done_s, &events, &rss);
  Series& s = results[name];
  s.seconds.push_back(total.seconds);
  s.rss.push_back(rss);
  s.downloaded.push_back(static_cast<double>(bytes));
  std::fprintf(stderr, "  run %d %-13s %6.2f s  %8.2f MB  %6.1f MiB RSS\n", r + 1, name.c_str(),
               total.seconds, static_cast<double>(bytes) / 1e6, rss);
  return true;
}

void report(const Paths& p, const Bundle& b1, const Bundle& b2, const Changes& changes,
            double archive_mb, int runs, std::map<std::string, Series>& results) {
  std::printf("\nTorvane.app 1.0 -> 2.0: %zu files, %.0f MB (largest %.0f MB); archive %.1f MB\n",
              b2.files, static_cast<double>(b2.bytes) / 1e6,
              static_cast<double>(fs::file_size(p.v1 / "Torvane.app/Contents/MacOS/Torvane")) / 1e6,
              archive_mb);
  std::printf(
      "2.0 edits %zu files (%.2f MB, %.1f %% of the bytes), adds %zu, removes %zu, "
      "changes a mode and a link; %d run(s)\n",
      changes.edited, static_cast<double>(changes.edited_bytes) / 1e6,
      100.0 * static_cast<double>(changes.edited_bytes) / static_cast<double>(b1.bytes),
      changes.added, changes.removed, runs);
  const double full_s = results.count("full update") ? median(results["full update"].seconds) : 0;
  std::printf("%-14s %11s %10s %9s %7s %10s\n", "", "downloaded", "of archive", "median s",
              "vs full", "peak RSS");
  for (const char* name : kContenders) {
    const Series& s = results[name];
    if (s.seconds.empty()) continue;
    const double down = median(s.downloaded);
    std::printf("%-14s %8.2f MB %8.2f %% %9.2f %6.2fx %6.1f MiB\n", name, down / 1e6,
                100.0 * down / (archive_mb * 1e6), median(s.seconds),
                full_s > 0 ? median(s.seconds) / full_s : 0.0,
                *std::max_element(s.rss.begin(), s.rss.end()));
  }
  std::printf("%-14s %11s %8s %% %9s %6.2fx %6d MiB\n", "goal (delta)", "", "<= 3", "", 1.2, 256);
  std::printf(
      "(peak RSS: the highest of the runs; the delta update's includes its manifest read)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = meridane::bench::parse_size_options(
      argc, argv, {.runs = 3, .mib = 200, .files = 4500, .dir = {}}, 100);
  if (!options) return 2;
  const int runs = options->runs;
  fs::path dir = options->dir;
  const fs::path self_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string client = (self_dir / "meridane-bench-delta-client").string();
  const fs::path shims = fs::path(MERIDANE_SOURCE_DIR) / "tools/macos-shims";
  bool own_dir = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "meridane-bench-delta-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
    own_dir = true;
  }
  dir = fs::absolute(dir);
  const Paths p = paths_for(dir, options->mib, options->files);
  const std::optional<Changes> changes = prepare(p, options->mib, options->files);
  if (!changes) return 1;
  const Bundle b1 = measure(p.v1 / "Torvane.app"), b2 = measure(p.v2 / "Torvane.app");
  const std::string sha1 = sha256_file(p.zip1), sha2 = sha256_file(p.zip2);

  HttpsServer server;
  const Published site = publish(server, p, sha2);
  const double archive_mb = static_cast<double>(site.sizes.at("/downloads/torvane/macos")) / 1e6;
  std::fprintf(stderr,
               "1.0: %zu files, %.0f MB; 2.0: %zu files, %.0f MB, archive %.1f MB; patch set "
               "%.2f MB\n",
               b1.files, static_cast<double>(b1.bytes) / 1e6, b2.files,
               static_cast<double>(b2.bytes) / 1e6, archive_mb,
               static_cast<double>(fs::file_size(p.patch)) / 1e6);

  const Contest contest{server,
                        site,
                        client,
                        "PATH=" + shims.string() + ":" +
                            (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                        dir / "Applications",
                        dir / "tmp",
                        sha1,
                        sha2,
                        b2};
  std::map<std::string, Series> results;
  bool all_ok = true;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < kContenders.size(); ++k) {
      // Rotate who goes first.
      const std::string name = kContenders[(k + static_cast<std::size_t>(r)) % kContenders.size()];
      if (!run_contender(contest, name, r, results)) all_ok = false;
    }
  }
  fs::remove_all(contest.apps);
  fs::remove_all(contest.tmp);
  report(p, b1, b2, *changes, archive_mb, runs, results);
  if (own_dir) fs::remove_all(dir);
  return all_ok ? 0 : 1;
}
