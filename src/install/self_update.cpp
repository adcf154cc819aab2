#include "install/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/lock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "install/download.hpp"
#include "install/progress.hpp"
#include "product/catalogue.hpp"
#include "product/feed.hpp"
#include "product/stage.hpp"

namespace meridane {
namespace {

constexpr std::string_view kTag = "update_launcher";

// The Linux build stands in for macOS and runs the same procedure; other targets have none.
#if defined(__APPLE__) || defined(__linux__)
constexpr bool kSelfUpdateSupported = true;
#else
constexpr bool kSelfUpdateSupported = false;
#endif

std::string quoted_for_script(const std::filesystem::path& path) {
  std::string out;
  for (char c : path.native()) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The parent of a path, or nothing at the root or for an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// The running bundle: the executable sits in its Contents/MacOS folder.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
  std::optional<std::filesystem::path> p = executable;
  for (int i = 0; i < 3 && p; ++i) p = parent_of(*p);
  if (!p || !lossy_utf8(p->filename().native()).ends_with(".app")) return std::nullopt;
  return p;
}

std::string with_time_stamp(const std::string& url, std::int64_t seconds) {
  const bool has_query = url.find('?') != std::string::npos;
  return url + (has_query ? "&t=" : "?t=") + std::to_string(std::max<std::int64_t>(seconds, 0));
}

// A folder that only this user can enter, under a fresh name of `prefix` + six random characters:
// nobody can have planted anything there, and nothing of anyone else's is ever touched.
[[nodiscard]] Result<std::filesystem::path> fresh_private_dir(const std::filesystem::path& parent,
                                                              const std::string& prefix) {
  std::string name = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return fail(errno_text(errno));
  return std::filesystem::path(name);
}

// Removes the work folder a failed preparation made, unless the update went through.
class WorkFolder {
 public:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!kept_) (void)remove_tree(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace

std::string staging_prefix_for(const std::filesystem::path& bundle) {
  return staging_prefix(bundle.filename().string(), StageKind::Update);
}

int exchange_bundles(const std::filesystem::path& staged, const std::filesystem::path& bundle) {
  if (auto swapped = exchange_entries(staged, bundle); !swapped) {
    log_line(kTag, "exchange refused: " + swapped.error());
    return 1;
  }
  // Only the two names changed: flushing their folders is enough, and does not wait for
  // whatever else the volume has to write. The swap is done either way: a failed flush is worth
  // a line in the log, not a restore.
  for (const auto& folder : {staged.parent_path(), bundle.parent_path()}) {
    if (auto flushed = flush_folder(folder); !flushed) {
      log_line(kTag, "flush after the exchange failed: " + flushed.error());
    }
  }
  return 0;
}

std::string update_script_text(const UpdatePaths& paths) {
  const std::string exe = "/Contents/MacOS/meridane-launcher";
  std::string s;
  s += "#!/bin/bash\n";
  s += "sleep 5\n";
  s += "OLD_APP=\"" + quoted_for_script(paths.bundle) + "\"\n";
  s += "NEW_APP=\"" + quoted_for_script(paths.new_bundle) + "\"\n";
  s += "STAGING=\"" + quoted_for_script(paths.staging) + "\"\n";
  s += "WORK=\"" + quoted_for_script(paths.work) + "\"\n";
  // The exchange leaves the old bundle where the new one was staged.
  s += "BACKUP=\"$NEW_APP\"\n";
  s += "LOG=\"$WORK/update.log\"\n";
  s += "fail() { echo \"FAIL: $1\" >> \"$LOG\"; exit 1; }\n";
  s += "if ! \"$OLD_APP" + exe + "\" " + std::string(kExchangeBundlesFlag) +
       " \"$NEW_APP\" \"$OLD_APP\" 2>> \"$LOG\"; then\n";
  s += "    open \"$OLD_APP\"\n";
  s += "    fail \"swap refused, launcher unchanged\"\n";
  s += "fi\n";
  s += "if [ ! -f \"$OLD_APP" + exe + "\" ] || [ ! -x \"$OLD_APP" + exe + "\" ]; then\n";
  s += "    \"$BACKUP" + exe + "\" " + std::string(kExchangeBundlesFlag) +
       " \"$BACKUP\" \"$OLD_APP\" 2>> \"$LOG\" || fail \"restore refused, old launcher kept in "
       "$BACKUP\"\n";
  s += "    echo \"FAIL: restored backup\" >> \"$LOG\"\n";
  s += "fi\n";
  s += "open \"$OLD_APP\" || fail \"open failed, old launcher kept in $BACKUP\"\n";
  s += "rm -rf \"$STAGING\" || fail \"clean-up failed\"\n";
  s += "rm -f \"$0\"\n";
  // The work folder stays only for a log with something in it.
  s += "[ -s \"$LOG\" ] || rm -rf \"$WORK\"\n";
  return s;
}

Result<void> write_update_script(const std::filesystem::path& path, std::string_view text) {
  // The folder is shared with every user: whatever sits at the path is removed as itself (a link
  // is never followed), and the sticky bit refuses when the entry is someone else's.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (auto removed = remove_tree(path); !removed) return fail(removed.error());
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(errno_text(errno));
    }
  }
  // Exclusive: if anything reappeared in between, this fails instead of writing through it.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
  if (fd < 0) return fail(errno_text(errno));
  auto written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (!written) {
    ::close(fd);
    ::unlink(path.c_str());
    return written;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(errno_text(err));
  }
  return {};
}

namespace {

struct LauncherUpdate {
  std::string url;
  std::string expected_sha256;
  std::filesystem::path bundle;  // the running bundle
  std::filesystem::path temp_dir;
  std::filesystem::path archive;
};

[[nodiscard]] Result<LauncherUpdate> plan_update(const Context& ctx, const Args& args) {
  LauncherUpdate plan;
  plan.url = args.required("url");
  plan.expected_sha256 = args.required("expectedSha256");
  // The rule applies to the URL as given, before the time stamp is added.
  if (!is_allowed_download_url(ctx.service_base, plan.url)) {
    return fail(std::string(kUrlNotAllowed));
  }
  // The launcher replaces itself only with what the publisher signed.
  if (auto listed = require_signed_archive(ctx, kLauncherKey, plan.url, plan.expected_sha256);
      !listed)
    return fail(listed.error());
  if (!ctx.executable_path) {
    return fail("Impossible de résoudre le chemin de l'exécutable: " + ctx.executable_path.error());
  }
  const auto bundle = bundle_of(*ctx.executable_path);
  if (!bundle) return fail("Impossible de résoudre le chemin du bundle .app");
  plan.bundle = *bundle;
  log_line(kTag, "Current app path: " + path_text(plan.bundle));
  auto temp_dir = usable_temp_dir(ctx);
  if (!temp_dir) return fail(temp_dir.error());
  plan.temp_dir = *temp_dir;
  auto archives = archive_folder(ctx);
  if (!archives) return fail(archives.error());
  plan.archive = *archives / "launcher-update.zip";
  return plan;
}

[[nodiscard]] Result<FileIdentity> fetch_update(const Context& ctx, const LauncherUpdate& plan) {
  // A fresh query on every attempt, so that no cache on the way answers with an older archive.
  DownloadRequest request;
  request.app_id = kLauncherKey;
  request.url = with_time_stamp(plan.url, unix_now(ctx));
  request.identity = plan.url;  // the time stamp changes at every call; the archive does not
  request.target = plan.archive;
  request.expected_sha256 = plan.expected_sha256;
  request.log_tag = kTag;
  request.log_requests = false;
  FileIdentity written;
  if (auto downloaded = download_archive(ctx, request, &written); !downloaded)
    return fail(downloaded.error());
  return written;
}

// The new bundle is unpacked beside the running one, on its volume, so that the script can put
// it in place by an exchange: at every instant the bundle path holds a whole launcher.
[[nodiscard]] Result<BundleStage> unpack_update(const Context& ctx, const LauncherUpdate& plan,
                                                const FileIdentity& downloaded) {
  const std::filesystem::path parent = plan.bundle.parent_path();
  const std::string folder = plan.bundle.filename().string();
  // Under the update lock no other update is using them: they are an earlier attempt's leftovers
  // (the launcher or its script was ended before the clean-up).
  (void)sweep_staging(parent, folder, StageKind::Update);
  auto stage = BundleStage::create(parent, folder, StageKind::Update);
  if (!stage) return fail(std::string(kStageCannotCreate) + errno_text(stage.error()));
  // unzip opens the archive by its name: that name must still be the file whose bytes were hashed.
  if (auto same = check_downloaded_file(plan.archive, downloaded); !same) return fail(same.error());
  if (auto unzipped = stage->unpack(ctx, plan.archive); !unzipped) {
    if (!unzipped.error().started)
      return fail(std::string(kUnzipCannotStart) + unzipped.error().text);
    return fail("Extraction échouée: " + unzipped.error().text);
  }
  if (auto prepared = stage->prepare(ctx, stage->path(),
                                     {.log_tag = "",
                                      .make_writable = false,
                                      .quarantine_required = false,
                                      .version = std::nullopt,
                                      .subject = "le lanceur"});
      !prepared)
    return fail(prepared.error());
  std::error_code ignored;
  std::filesystem::remove(plan.archive, ignored);
  return std::move(*stage);
}

// Writes the script that swaps the bundles once the launcher has quit, in a private work folder.
// Once the launcher has said it restarts, a power cut must find the new bundle and the script
// whole: the swap is the one commit point, and it only renames.
[[nodiscard]] Result<std::filesystem::path> write_script(const Context& ctx,
                                                         const LauncherUpdate& plan,
                                                         const BundleStage& stage,
                                                         const std::filesystem::path& new_bundle,
                                                         std::optional<WorkFolder>& work) {
  const std::string failed = "Impossible d'écrire le script de mise à jour: ";
  auto made = fresh_private_dir(plan.temp_dir, "meridane-update-");
  if (!made) return fail(failed + made.error());
  work.emplace(*made);
  const auto script = *made / "update.sh";
  if (auto written = write_update_script(
          script, update_script_text({plan.bundle, new_bundle, stage.path(), *made}));
      !written) {
    return fail(failed + written.error());
  }
  auto flushed = stage.flush();
  if (flushed) flushed = flush_folder(*made);
  if (!flushed) return fail(failed + flushed.error());
  // Only whether chmod could start matters: bash is handed the script as an argument anyway.
  auto chmod = ctx.processes->run({"chmod", {"+x", script.string()}});
  if (!chmod) return fail("chmod failed: " + chmod.error());
  return script;
}

}  // namespace

Result<Json> update_launcher(const Context& ctx, const Args& args) {
  if (!kSelfUpdateSupported) return fail("Update Windows non supporté sur cette plateforme");
  auto plan = plan_update(ctx, args);
  if (!plan) return fail(plan.error());
  // One update at a time: the archive has a fixed name, and the sweep must not take the staging
  // folder of an update still being prepared.
  auto lock = OperationLock::take(plan->archive.parent_path() / "launcher-update.lock");
  if (!lock) {
    if (lock.error().busy) return fail("Une mise à jour du lanceur est déjà en cours.");
    return fail(std::string(kCannotCreateFile) + lock.error().text);
  }
  auto downloaded = fetch_update(ctx, *plan);
  if (!downloaded) return fail(downloaded.error());
  if (auto sent = emit_progress(ctx, kLauncherKey, stage_words::kExtracting, 80.0f); !sent)
    return fail(sent.error());
  auto stage = unpack_update(ctx, *plan, *downloaded);
  if (!stage) return fail(stage.error());
  if (auto sent = emit_progress(ctx, kLauncherKey, stage_words::kFinishing, 90.0f); !sent)
    return fail(sent.error());
  const auto new_bundle =
      find_bundle(stage->path(), [](std::string_view name) { return name.ends_with(".app"); });
  if (!new_bundle) return fail("Aucun .app trouvé dans l'archive de mise à jour");

  std::optional<WorkFolder> work;
  auto script = write_script(ctx, *plan, *stage, *new_bundle, work);
  if (!script) return fail(script.error());
  if (auto sent = emit_progress(ctx, kLauncherKey, stage_words::kRestarting, 100.0f); !sent)
    return fail(sent.error());
  // Gives the page time to show the last event. Only this command's worker waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto started = ctx.processes->spawn_detached(
      {"bash", {script->string()}, Stdio::Null, Stdio::Null, Stdio::Null});
  if (!started) return fail("Impossible de lancer le script de mise à jour: " + started.error());
  // From here the script owns both folders.
  stage->keep();
  work->keep();
  if (ctx.exit != nullptr) ctx.exit->request_exit(0);
  return Json(nullptr);
}

}  // namespace meridane
