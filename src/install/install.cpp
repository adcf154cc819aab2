#include "install/install.hpp"

#include <system_error>

#include "core/catalogue.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "install/download.hpp"
#include "install/progress.hpp"

namespace meridane {
namespace {

constexpr std::string_view kTag = "install_app";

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
  const auto archive = ctx.temp_dir / (app_id + ".zip");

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

  if (path_exists(bundle)) {
    log_line(kTag, "Removing existing app: " + path_text(bundle));
    if (auto removed = remove_tree(bundle); !removed) {
      return fail("Impossible de supprimer l'ancienne version: " + removed.error());
    }
  }

  log_line(kTag, "Extracting to: " + path_text(ctx.applications_dir));
  auto unzip =
      ctx.processes->run({"unzip",
                          {"-o", "-q", archive.string(), "-d", ctx.applications_dir.string()},
                          Stdio::Null,
                          Stdio::Capture,
                          Stdio::Capture});
  if (!unzip) return fail("Impossible d'exécuter unzip: " + unzip.error());
  if (!unzip->success) {
    const std::string err = lossy_utf8(unzip->err);
    log_line(kTag, "FAIL: unzip status " + unzip->status + " — " + err);
    return fail("Extraction échouée (status " + unzip->status + ") — " + err);
  }
  log_line(kTag, "Extraction OK");

  if (auto sent = emit_progress(ctx, app_id, "Finalisation...", 90.0f); !sent)
    return fail(sent.error());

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

  // Written last, so that a marker always belongs to a complete bundle.
  if (version) {
    if (auto written = write_whole_file(bundle / ".installed_version", *version); !written) {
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
