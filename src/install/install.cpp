#include "install/install.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/catalogue.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/signed_manifest.hpp"
#include "core/staging.hpp"
#include "core/text.hpp"
#include "install/download.hpp"
#include "install/lock.hpp"
#include "install/progress.hpp"
#include "install/unpack.hpp"

namespace meridane {
namespace {

constexpr std::string_view kTag = "install_app";

// unzip's own status for "the disk is (or was) full during extraction".
constexpr std::string_view kUnzipDiskFull = "exit status: 50";

// The staging folder goes with whatever it holds when the install ends, however it ends: a
// half-unpacked copy after a failure, the old copy after the swap.
class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // What cannot be removed now is swept by the next operation on the app.
  ~StagingFolder() { (void)remove_tree(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An app's archive brings that app and nothing else: whatever else its top level holds (another
// app, the launcher, a link out of the folder) stays in the staging folder and goes with it,
// never near the applications folder, which holds bundles whose locks and digests this install
// knows nothing of.
void log_left_out_entries(const std::filesystem::path& staging, const std::string& bundle_folder) {
  for (const std::string& name : entry_names(staging)) {
    if (name == bundle_folder || name == kept_copy_name(bundle_folder)) continue;
    log_line(kTag, "Left out of the install: " + lossy_utf8(name) + " (not " + bundle_folder + ")");
  }
}

std::string no_room_for_app(const std::filesystem::path& applications) {
  return "Espace disque insuffisant: l'app ne tient pas dans " + path_text(applications);
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

}  // namespace

Result<Json> install_app(const Context& ctx, const Args& args) {
  const std::string& app_id = args.required("appId");
  const std::string& url = args.required("url");
  const std::optional<std::string> version = args.optional("version");

  if (!is_allowed_download_url(ctx.service_base, url)) {
    return fail("URL de téléchargement non autorisée.");
  }
  auto folder = get_app_folder_name(app_id);
  if (!folder) return fail(folder.error());
  const std::optional<std::string> expected_sha256 = args.optional("expectedSha256");
  // What the publisher did not sign is never fetched, let alone unpacked and freed of its
  // quarantine.
  if (auto listed = require_signed_archive(ctx, app_id, url, expected_sha256); !listed)
    return fail(listed.error());
  const auto& applications = ctx.applications_dir;
  const auto bundle = applications / *folder;
  auto archives = archive_folder(ctx);
  if (!archives) return fail(archives.error());
  const auto archive = *archives / (app_id + ".zip");

  // One operation on an app at a time, install or removal, whichever process runs it: the archive
  // name, the staging folders and the bundle are the app's. The lock sits beside the bundle it
  // guards. Where it cannot be created (no applications folder, or one that cannot be written)
  // there is nothing to guard: the install then fails when it makes its staging folder, after the
  // download, with that step's message.
  const auto lock = OperationLock::take(app_lock_file(applications, *folder));
  if (!lock && lock.error().busy) return fail(std::string(kAppBusy));
  if (lock) {
    // An update interrupted between the two renames of a swap without exchange left the bundle
    // path empty and the old copy in its staging folder: it goes back before anything else, so
    // that it stays the installed copy whatever becomes of this install. Then the leftovers go.
    if (restore_kept_copy(applications, *folder)) {
      log_line(kTag, "Restored the previous copy: " + path_text(bundle));
      if (auto flushed = flush_folder(applications); !flushed)
        log_line(kTag, "Warning: the restored copy is not flushed yet: " + flushed.error());
    }
    (void)sweep_staging(applications, *folder);  // a count nobody needs here
  }

  // Whatever an interrupted download left at the archive name that is not a plain file goes; the
  // download never writes through a link either way.
  if (entry_exists(archive) &&
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(archive)))
    (void)remove_tree(archive);

  // The installed copy is not touched until the archive is here and verified.
  DownloadRequest request;
  request.app_id = app_id;
  request.url = url;
  request.identity = url;
  request.target = archive;
  request.expected_sha256 = expected_sha256;
  request.log_tag = kTag;
  request.log_requests = true;
  FileIdentity downloaded_file;
  auto downloaded = download_archive(ctx, request, &downloaded_file);
  if (!downloaded) return fail(downloaded.error());

  if (auto sent = emit_progress(ctx, app_id, "Extraction...", 80.0f); !sent)
    return fail(sent.error());

  // The new copy is finished beside the old one, then swapped in whole: the swap is the one
  // commit point. Until then the installed copy stays exactly as it was; after it, the bundle
  // path holds a copy that is complete on disk, marker included.
  const bool replacing = entry_exists(bundle);
  if (replacing) log_line(kTag, "Removing existing app: " + path_text(bundle));
  std::string staging_template = (applications / (staging_prefix(*folder) + "XXXXXX")).string();
  if (::mkdtemp(staging_template.data()) == nullptr) {
    const int err = errno;
    const std::string error = std::strerror(err);
    if (err == ENOSPC) return fail(no_room_for_app(applications));
    if (replacing) return fail("Impossible de supprimer l'ancienne version: " + error);
    return fail("Impossible de créer le dossier d'extraction: " + error);
  }
  const StagingFolder staging{staging_template};

  // unzip opens the archive by its name: that name must still be the file whose bytes were hashed.
  if (auto same = check_downloaded_file(archive, downloaded_file); !same) {
    log_line(kTag, "FAIL: the archive is not the file downloaded: " + path_text(archive));
    return fail(same.error());
  }
  log_line(kTag, "Extracting to: " + path_text(applications));
  if (auto unzipped = unzip_into(ctx, archive, staging.path()); !unzipped) {
    const UnzipFailure& failure = unzipped.error();
    if (!failure.started) return fail("Impossible d'exécuter unzip: " + failure.text);
    log_line(kTag, "FAIL: unzip status " + failure.status + " — " + failure.text);
    if (failure.status == kUnzipDiskFull) {
      // Kept, this archive would only hold on to space that the next attempt needs more: it
      // downloads again anyway.
      std::error_code ignored;
      std::filesystem::remove(archive, ignored);
      return fail(no_room_for_app(applications));
    }
    return fail("Extraction échouée (status " + failure.status + ") — " + failure.text);
  }
  log_line(kTag, "Extraction OK");

  if (auto sent = emit_progress(ctx, app_id, "Finalisation...", 90.0f); !sent)
    return fail(sent.error());

  // An archive without the bundle as a real folder (absent, misnamed, or a link) installs
  // nothing: the tools would otherwise follow the link out of the applications folder.
  const auto staged =
      find_bundle(staging.path(), [&](std::string_view name) { return name == *folder; });
  log_left_out_entries(staging.path(), *folder);
  if (!staged) {
    log_line(kTag, "FAIL: no " + *folder + " folder in the archive");
    return fail("Impossible de retirer les attributs de quarantaine.");
  }

  // Write permission first: clearing attributes needs a writable tree.
  log_line(kTag, "Setting write permissions on: " + path_text(*staged));
  auto chmod = ctx.processes->run({"chmod", {"-R", "u+w", staged->string()}});
  if (!chmod) return fail("Impossible de lancer chmod: " + chmod.error());
  if (!chmod->success) log_line(kTag, "WARNING: chmod u+w failed (status " + chmod->status + ")");

  log_line(kTag, "Removing quarantine on: " + path_text(*staged));
  // -s: a link in the bundle has its own attributes cleared, never those of what it points to.
  auto xattr = ctx.processes->run({"xattr", {"-crs", staged->string()}});
  if (!xattr) return fail("Impossible de lancer xattr: " + xattr.error());
  if (!xattr->success) return fail("Impossible de retirer les attributs de quarantaine.");
  log_line(kTag, "Quarantine removed OK");

  // Written last, so that a marker always belongs to a complete bundle. A marker that came in
  // the archive, a link included, is replaced, never written through.
  bool marked = false;
  if (version) {
    if (auto written = write_fresh_file(*staged / ".installed_version", *version); !written) {
      log_line(kTag, "Warning: failed to write .installed_version: " + written.error());
    } else {
      marked = true;
      log_line(kTag, "Wrote .installed_version: " + *version);
    }
  }

  // The archive's modes are not trusted: a file another user of the Mac could write, or a setuid
  // bit, would let them run their code as this user at the app's next launch.
  if (auto restricted = restrict_to_owner(*staged); !restricted) {
    log_line(kTag, "FAIL: could not restrict the modes: " + restricted.error());
    return fail("Impossible de protéger l'app contre les autres utilisateurs: " +
                restricted.error());
  }

  // Without this, a journal may commit the swap before the new files' data, and a power cut then
  // leaves a bundle of empty files in place of both copies.
  if (auto flushed = flush_tree(staging.path()); !flushed)
    return fail("Écriture échouée: " + flushed.error());
  const auto staged_identity = identity_of(*staged);
  if (auto swapped = swap_into_place(*staged, bundle, staging.path() / kept_copy_name(*folder));
      !swapped) {
    return fail("Impossible de supprimer l'ancienne version: " + swapped.error());
  }
  if (auto flushed = flush_folder(applications); !flushed)
    return fail("Écriture échouée: " + flushed.error());

  // The answer vouches for what is at the bundle path now: the very folder finished above, with
  // its marker.
  const auto marker =
      marked ? read_whole_file(bundle / ".installed_version") : Result<std::string>{};
  const bool marker_there = !marked || (marker && *marker == *version);
  if (!staged_identity || identity_of(bundle) != staged_identity || !marker_there) {
    log_line(kTag, "FAIL: the bundle changed under the install: " + path_text(bundle));
    return fail("Installation interrompue: l'app a été modifiée pendant l'installation.");
  }

  std::error_code ignored;
  std::filesystem::remove(archive, ignored);

  if (auto sent = emit_progress(ctx, app_id, "completed", 100.0f); !sent) return fail(sent.error());
  return Json(nullptr);
}

}  // namespace meridane
