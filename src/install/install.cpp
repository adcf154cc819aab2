#include "install/install.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/catalogue.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "install/download.hpp"
#include "install/lock.hpp"
#include "install/progress.hpp"
#include "install/unpack.hpp"

namespace meridane {
namespace {

constexpr std::string_view kTag = "install_app";

// Staging folders sit beside the bundle, on the same file system, under a hidden name that ties
// them to their app: ".Torvane.app.install-XXXXXX".
std::string staging_prefix(const std::string& bundle_folder) {
  return "." + bundle_folder + ".install-";
}

// Leftovers of an interrupted install of this app: staging folders, with whatever they hold (a
// half-unpacked bundle, or an old copy set aside by the swap). Only ever called under the app's
// lock, so none of them is in use; entries of other users are not ours to judge.
void sweep_leftovers(const std::filesystem::path& applications, const std::string& prefix) {
  std::vector<std::filesystem::path> stale;
  for (const std::string& name : entry_names(applications)) {
    struct stat st {};
    if (name.starts_with(prefix) && ::lstat((applications / name).c_str(), &st) == 0 &&
        st.st_uid == ::geteuid()) {
      stale.push_back(applications / name);
    }
  }
  for (const auto& path : stale) (void)remove_tree(path);
}

// The archive's other top-level entries go to the applications folder as they are, each put in
// place by a rename: nothing is written through a link that sits at a destination. The bundle's
// own name is never among them, whatever the archive holds under it.
void place_other_entries(const std::filesystem::path& staging,
                         const std::filesystem::path& applications,
                         const std::string& bundle_folder) {
  std::vector<std::string> names = entry_names(staging);
  std::erase_if(names, [&](const std::string& name) {
    return name == bundle_folder || name == bundle_folder + ".previous";
  });
  for (const auto& name : names) {
    if (auto placed =
            swap_into_place(staging / name, applications / name, staging / (name + ".previous"));
        !placed) {
      log_line(kTag, "WARNING: could not place " + lossy_utf8(name) + ": " + placed.error());
    }
  }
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
  const auto bundle = ctx.applications_dir / *folder;
  auto temp_dir = usable_temp_dir(ctx);
  if (!temp_dir) return fail(temp_dir.error());
  const auto archive = *temp_dir / (app_id + ".zip");

  // One install of an app at a time: the archive name and the staging area are the app's.
  auto lock = OperationLock::take(*temp_dir / (app_id + ".lock"));
  if (!lock) {
    if (lock.error().busy) return fail("Une installation de cette app est déjà en cours.");
    return fail("Impossible de créer le fichier: " + lock.error().text);
  }
  // Whatever an interrupted download left at the archive name that is not a plain file goes; the
  // download never writes through a link either way.
  if (entry_exists(archive) &&
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(archive)))
    (void)remove_tree(archive);

  // Nothing in the applications folder is touched until the archive is here and verified.
  DownloadRequest request;
  request.app_id = app_id;
  request.url = url;
  request.identity = url;
  request.target = archive;
  request.expected_sha256 = args.optional("expectedSha256");
  request.log_tag = kTag;
  request.log_requests = true;
  auto downloaded = download_archive(ctx, request);
  if (!downloaded) return fail(downloaded.error());

  if (auto sent = emit_progress(ctx, app_id, "Extraction...", 80.0f); !sent)
    return fail(sent.error());

  const std::string prefix = staging_prefix(*folder);
  sweep_leftovers(ctx.applications_dir, prefix);

  // The new copy is unpacked beside the old one and swapped in whole: until the swap the
  // installed copy stays exactly as it was, and at every instant the bundle path holds a
  // complete bundle, old or new. Start-up's residual sweep thus never mistakes an interrupted
  // update for an uninstalled app.
  const bool replacing = entry_exists(bundle);
  if (replacing) log_line(kTag, "Removing existing app: " + path_text(bundle));
  std::string staging_template = (ctx.applications_dir / (prefix + "XXXXXX")).string();
  if (::mkdtemp(staging_template.data()) == nullptr) {
    const std::string error = std::strerror(errno);
    if (replacing) return fail("Impossible de supprimer l'ancienne version: " + error);
    return fail("Impossible de créer le dossier d'extraction: " + error);
  }
  const std::filesystem::path staging = staging_template;

  log_line(kTag, "Extracting to: " + path_text(ctx.applications_dir));
  if (auto unzipped = unzip_into(ctx, archive, staging); !unzipped) {
    (void)remove_tree(staging);
    const UnzipFailure& failure = unzipped.error();
    if (!failure.started) return fail("Impossible d'exécuter unzip: " + failure.text);
    log_line(kTag, "FAIL: unzip status " + failure.status + " — " + failure.text);
    return fail("Extraction échouée (status " + failure.status + ") — " + failure.text);
  }

  const auto staged = find_bundle(staging, [&](std::string_view name) { return name == *folder; });
  if (staged) {
    if (auto swapped = swap_into_place(*staged, bundle, staging / (*folder + ".previous"));
        !swapped) {
      (void)remove_tree(staging);
      return fail("Impossible de supprimer l'ancienne version: " + swapped.error());
    }
  }
  place_other_entries(staging, ctx.applications_dir, *folder);
  // The old copy, now in the staging folder; what cannot be removed is swept by the next install.
  (void)remove_tree(staging);
  log_line(kTag, "Extraction OK");

  if (auto sent = emit_progress(ctx, app_id, "Finalisation...", 90.0f); !sent)
    return fail(sent.error());

  // An archive without the bundle as a real folder (absent, misnamed, or a link) installs
  // nothing: the tools would otherwise act on the old copy, or follow the link out of the
  // applications folder.
  if (!staged) {
    log_line(kTag, "FAIL: no " + *folder + " folder in the archive");
    return fail("Impossible de retirer les attributs de quarantaine.");
  }

  // Write permission first: clearing attributes needs a writable tree.
  log_line(kTag, "Setting write permissions on: " + path_text(bundle));
  auto chmod = ctx.processes->run({"chmod", {"-R", "u+w", bundle.string()}});
  if (!chmod) return fail("Impossible de lancer chmod: " + chmod.error());
  if (!chmod->success) log_line(kTag, "WARNING: chmod u+w failed (status " + chmod->status + ")");

  log_line(kTag, "Removing quarantine on: " + path_text(bundle));
  auto xattr = ctx.processes->run({"xattr", {"-cr", bundle.string()}});
  if (!xattr) return fail("Impossible de lancer xattr: " + xattr.error());
  if (!xattr->success) return fail("Impossible de retirer les attributs de quarantaine.");
  log_line(kTag, "Quarantine removed OK");

  // Written last, so that a marker always belongs to a complete bundle. A marker that came in
  // the archive, a link included, is replaced, never written through.
  if (version) {
    if (auto written = write_fresh_file(bundle / ".installed_version", *version); !written) {
      log_line(kTag, "Warning: failed to write .installed_version: " + written.error());
    } else {
      log_line(kTag, "Wrote .installed_version: " + *version);
    }
  }

  std::error_code ignored;
  std::filesystem::remove(archive, ignored);

  if (auto sent = emit_progress(ctx, app_id, "completed", 100.0f); !sent) return fail(sent.error());
  return Json(nullptr);
}

}  // namespace meridane
