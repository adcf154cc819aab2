#include "install/install.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "install/download.hpp"
#include "install/patching.hpp"
#include "install/progress.hpp"
#include "product/catalogue.hpp"
#include "product/feed.hpp"
#include "product/stage.hpp"

namespace meridane {
namespace {

constexpr std::string_view kTag = "install_app";
// The installed copy could not be replaced; the system's text follows.
constexpr std::string_view kOldCopyStays = "Impossible de supprimer l'ancienne version: ";

// unzip's own exit code for "the disk is (or was) full during extraction".
constexpr int kUnzipDiskFull = 50;

struct Install {
  std::string app_id;
  std::string url;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> version;
  std::string folder;  // "Torvane.app"
  std::filesystem::path applications;
  std::filesystem::path bundle;
  std::filesystem::path archive;
  // Watched for the whole fetch, patch set and archive alike: a stop asked between two of its
  // downloads still ends the install.
  const Cancellations::Watch* stop = nullptr;
};

// What the command was asked, checked before anything is fetched: what the publisher did not
// sign is never fetched, let alone unpacked and freed of its quarantine.
[[nodiscard]] Result<Install> plan_install(const Context& ctx, const Args& args) {
  Install plan;
  plan.app_id = args.required("appId");
  plan.url = args.required("url");
  plan.version = args.optional("version");
  if (!is_allowed_download_url(ctx.service_base, plan.url)) {
    return fail(std::string(kUrlNotAllowed));
  }
  auto folder = get_app_folder_name(plan.app_id);
  if (!folder) return fail(folder.error());
  plan.folder = *folder;
  plan.expected_sha256 = args.optional("expectedSha256");
  if (auto listed = require_signed_archive(ctx, plan.app_id, plan.url, plan.expected_sha256);
      !listed)
    return fail(listed.error());
  plan.applications = ctx.applications_dir;
  plan.bundle = plan.applications / plan.folder;
  auto archives = archive_folder(ctx);
  if (!archives) return fail(archives.error());
  plan.archive = *archives / (plan.app_id + ".zip");
  return plan;
}

// The installed copy is not touched until the archive is here and verified.
[[nodiscard]] Result<FileIdentity> fetch_archive(const Context& ctx, const Install& plan,
                                                 float progress_from) {
  // Whatever an interrupted download left at the archive name that is not a plain file goes; the
  // download never writes through a link either way.
  if (entry_exists(plan.archive) &&
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(plan.archive)))
    (void)remove_tree(plan.archive);
  DownloadRequest request;
  request.app_id = plan.app_id;
  request.url = plan.url;
  request.identity = plan.url;
  request.target = plan.archive;
  request.expected_sha256 = plan.expected_sha256;
  request.log_tag = kTag;
  request.log_requests = true;
  request.stop = plan.stop;
  request.progress_from = progress_from;
  FileIdentity written;
  if (auto downloaded = download_archive(ctx, request, &written); !downloaded)
    return fail(downloaded.error());
  return written;
}

std::string no_room_for_app(const std::filesystem::path& applications) {
  return "Espace disque insuffisant: l'app ne tient pas dans " + path_text(applications);
}

[[nodiscard]] Result<BundleStage> make_stage(const Install& plan) {
  const bool replacing = entry_exists(plan.bundle);
  if (replacing) log_line(kTag, "Removing existing app: " + path_text(plan.bundle));
  auto stage = BundleStage::create(plan.applications, plan.folder, StageKind::Install);
  if (stage) return std::move(*stage);
  const std::string error = std::strerror(stage.error());
  if (stage.error() == ENOSPC) return fail(no_room_for_app(plan.applications));
  if (replacing) return fail(std::string(kOldCopyStays) + error);
  return fail(std::string(kStageCannotCreate) + error);
}

[[nodiscard]] Result<void> unpack_archive(const Context& ctx, const Install& plan,
                                          const BundleStage& stage,
                                          const FileIdentity& downloaded) {
  // unzip opens the archive by its name: that name must still be the file whose bytes were hashed.
  if (auto same = check_downloaded_file(plan.archive, downloaded); !same) {
    log_line(kTag, "FAIL: the archive is not the file downloaded: " + path_text(plan.archive));
    return fail(same.error());
  }
  log_line(kTag, "Extracting to: " + path_text(plan.applications));
  auto unzipped = stage.unpack(ctx, plan.archive);
  if (unzipped) {
    log_line(kTag, "Extraction OK");
    return {};
  }
  const UnzipFailure& failure = unzipped.error();
  if (!failure.started) return fail(std::string(kUnzipCannotStart) + failure.text);
  log_line(kTag, "FAIL: unzip status " + failure.status + " — " + failure.text);
  if (failure.exit_code == kUnzipDiskFull) {
    // Kept, this archive would only hold on to space that the next attempt needs more: it
    // downloads again anyway.
    std::error_code ignored;
    std::filesystem::remove(plan.archive, ignored);
    return fail(no_room_for_app(plan.applications));
  }
  return fail("Extraction échouée (status " + failure.status + ") — " + failure.text);
}

// The app's own bundle in the stage. An archive brings that app and nothing else: whatever else
// its top level holds (another app, the launcher, a link out of the folder) stays in the stage and
// goes with it, never near the applications folder, which holds bundles whose locks and digests
// this install knows nothing of. An archive without the bundle as a real folder (absent,
// misnamed, or a link) installs nothing: the tools would otherwise follow the link out.
[[nodiscard]] Result<std::filesystem::path> staged_bundle(const Install& plan,
                                                          const BundleStage& stage) {
  const auto staged =
      find_bundle(stage.path(), [&](std::string_view name) { return name == plan.folder; });
  for (const std::string& name : entry_names(stage.path())) {
    if (name == plan.folder || name == kept_copy_name(plan.folder)) continue;
    log_line(kTag, "Left out of the install: " + lossy_utf8(name) + " (not " + plan.folder + ")");
  }
  if (!staged) {
    log_line(kTag, "FAIL: no " + plan.folder + " folder in the archive");
    return fail(std::string(kQuarantineKept));
  }
  return *staged;
}

// Until the swap the installed copy stays exactly as it was; after it, the bundle path holds a
// copy that is complete on disk, marker included.
[[nodiscard]] Result<void> finish_and_swap(const Context& ctx, const Install& plan,
                                           const BundleStage& stage,
                                           const std::filesystem::path& staged) {
  bool marked = false;
  if (auto prepared = stage.prepare(ctx, staged,
                                    {.log_tag = kTag,
                                     .make_writable = true,
                                     .quarantine_required = true,
                                     .version = plan.version,
                                     .subject = "l'app"},
                                    &marked);
      !prepared)
    return prepared;
  if (auto flushed = stage.flush(); !flushed)
    return fail(std::string(kWriteFailed) + flushed.error());
  auto placed = put_in_place(stage, staged, plan.bundle,
                             marked ? plan.version : std::optional<std::string>{});
  if (placed) return {};
  switch (placed.error().step) {
    case PlaceFailure::Swap:
      return fail(std::string(kOldCopyStays) + placed.error().text);
    case PlaceFailure::Flush:
      return fail(std::string(kWriteFailed) + placed.error().text);
    case PlaceFailure::Changed:
      break;
  }
  log_line(kTag, "FAIL: the bundle changed under the install: " + path_text(plan.bundle));
  return fail("Installation interrompue: l'app a été modifiée pendant l'installation.");
}

// The archive, unpacked in a stage of its own: the full path, and the fallback of a patch set,
// whose download takes the bar on from where the patch set left it.
[[nodiscard]] Result<BundleStage> stage_from_archive(const Context& ctx, const Install& plan,
                                                     float progress_from = 0.0f) {
  auto downloaded = fetch_archive(ctx, plan, progress_from);
  if (!downloaded) return fail(downloaded.error());
  if (auto sent = emit_progress(ctx, plan.app_id, stage_words::kExtracting, 80.0f); !sent)
    return fail(sent.error());
  auto stage = make_stage(plan);
  if (!stage) return fail(stage.error());
  if (auto unpacked = unpack_archive(ctx, plan, *stage, *downloaded); !unpacked)
    return fail(unpacked.error());
  return std::move(*stage);
}

PatchRequest patch_request(const Install& plan) {
  return {.app_id = plan.app_id,
          .folder = plan.folder,
          .bundle = plan.bundle,
          .url = plan.url,
          .expected_sha256 = plan.expected_sha256.value_or(""),
          .archives = plan.archive.parent_path(),
          .log_tag = kTag,
          .stop = plan.stop};
}

void log_fallback(const std::string& why) {
  log_line(kTag, "Patch set not used (" + why + "): installing from the full archive");
}

// An update goes by a patch set when it can: the new copy is built from the installed one. Any
// doubt, short of the user's stop, ends in the full archive within the same command.
[[nodiscard]] Result<BundleStage> stage_new_copy(const Context& ctx, const Install& plan,
                                                 std::optional<std::filesystem::path>& staged) {
  // Without a digest nothing vouches for the version a patch set would lead to.
  if (!plan.expected_sha256 || !entry_exists(plan.bundle)) return stage_from_archive(ctx, plan);
  const PatchRequest request = patch_request(plan);
  auto patch = fetch_patch(ctx, request);
  if (!patch) {
    if (patch.error().cancelled) return fail(std::string(kCancelled));
    log_fallback(patch.error().why);
    return stage_from_archive(ctx, plan, patch.error().progress);
  }
  // The patch set serves this install only, whatever becomes of it.
  const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)>
      discard(&patch->patch_set, [](const std::filesystem::path* p) { discard_download(*p); });
  if (auto sent = emit_progress(ctx, plan.app_id, stage_words::kExtracting, 80.0f); !sent)
    return fail(sent.error());
  {
    auto stage = make_stage(plan);
    if (!stage) return fail(stage.error());
    auto applied = apply_patch(request, *patch, *stage);
    if (applied) {
      log_line(kTag, "Built from the patch set: " + path_text(*applied));
      staged = *applied;
      return std::move(*stage);
    }
    log_fallback(applied.error().why);
  }  // the half-built copy goes with its stage before the archive is unpacked
  return stage_from_archive(ctx, plan, 80.0f);
}

}  // namespace

Result<Json> install_app(const Context& ctx, const Args& args) {
  auto plan = plan_install(ctx, args);
  if (!plan) return fail(plan.error());
  // One operation on an app at a time, install or removal, whichever process runs it: the archive
  // name, the staging folders and the bundle are the app's.
  auto claim = AppClaim::take(plan->applications, plan->folder);
  if (!claim) return fail(claim.error());
  if (claim->restored()) {
    log_line(kTag, "Restored the previous copy: " + path_text(plan->bundle));
    if (auto flushed = flush_folder(plan->applications); !flushed)
      log_line(kTag, "Warning: the restored copy is not flushed yet: " + flushed.error());
  }

  const auto stop = ctx.cancellations ? Cancellations::watch(ctx.cancellations, plan->app_id)
                                      : Cancellations::Watch{};
  plan->stop = &stop;
  std::optional<std::filesystem::path> patched;
  auto stage = stage_new_copy(ctx, *plan, patched);
  if (!stage) return fail(stage.error());
  if (auto sent = emit_progress(ctx, plan->app_id, stage_words::kFinishing, 90.0f); !sent)
    return fail(sent.error());
  auto staged = patched ? Result<std::filesystem::path>(*patched) : staged_bundle(*plan, *stage);
  if (!staged) return fail(staged.error());
  if (auto done = finish_and_swap(ctx, *plan, *stage, *staged); !done) return fail(done.error());

  std::error_code ignored;
  std::filesystem::remove(plan->archive, ignored);
  if (auto sent = emit_progress(ctx, plan->app_id, stage_words::kCompleted, 100.0f); !sent)
    return fail(sent.error());
  return Json(nullptr);
}

}  // namespace meridane
