#include "suite/removal.hpp"

#include <optional>
#include <vector>

#include "core/fs.hpp"
#include "core/lock.hpp"
#include "product/catalogue.hpp"
#include "product/stage.hpp"

namespace meridane {
namespace {

constexpr std::string_view kRemovalFailed = "Échec de la suppression: ";

// Clean-up steps skip what they cannot remove; only commands the user asked for report.
void remove_quietly(const std::filesystem::path& path) {
  if (path_exists(path)) (void)remove_tree(path);
}

// The locks of every suite app, or nothing when an operation holds one of them. A lock that cannot
// be created (a folder that cannot be written) is done without: the removal reports nothing
// either way, and an install cannot start there.
std::optional<std::vector<OperationLock>> lock_every_app(const Context& ctx) {
  std::vector<OperationLock> locks;
  for (std::string_view id : kRemovalOrder) {
    auto lock = OperationLock::take(app_lock_file(ctx.applications_dir, *get_app_folder_name(id)));
    if (lock) {
      locks.push_back(std::move(*lock));
    } else if (lock.error().busy) {
      return std::nullopt;
    }
  }
  return locks;
}

}  // namespace

void cleanup_app_data(const Context& ctx, std::string_view app_id) {
  const DataFolderSet data = app_data_folders(app_id);
  if (data.folders.empty() && !data.preferences_file) return;
  if (!ctx.home_dir) return;
  for (const auto& folder : data.folders) remove_quietly(*ctx.home_dir / folder);
  if (data.preferences_file) remove_quietly(*ctx.home_dir / *data.preferences_file);
}

Result<void> uninstall(const Context& ctx, std::string_view app_id) {
  auto folder = get_app_folder_name(app_id);
  if (!folder) return fail(folder.error());
  const auto& applications = ctx.applications_dir;
  const auto bundle = applications / *folder;
  // Never beside an install of the app: it would remove the bundle the install is putting in
  // place, and the install would then answer for an empty folder. A copy set aside by an
  // interrupted update is still the installed app; half-finished copies are leftovers.
  auto claim = AppClaim::take(applications, *folder);
  if (!claim) return fail(claim.error());
  if (!path_exists(bundle)) return fail("Application non trouvée.");
  if (!claim->locked()) return fail(std::string(kRemovalFailed) + claim->lock_failure());
  // Whatever was deleted before a failure stays deleted; the data is then left for a later sweep.
  if (auto removed = remove_tree(bundle); !removed) {
    return fail(std::string(kRemovalFailed) + removed.error());
  }
  cleanup_app_data(ctx, app_id);
  return {};
}

std::uint32_t cleanup_residual(const Context& ctx) {
  std::uint32_t swept = 0;
  // Counts apps with data folders found without a bundle, whether or not they left anything
  // behind.
  for (std::string_view id : kRemovalOrder) {
    if (app_data_folders(id).folders.empty()) continue;
    const std::string folder = *get_app_folder_name(id);
    if (path_exists(ctx.applications_dir / folder)) continue;
    // A staging folder means an install under way or interrupted, perhaps between the renames of
    // a swap: the app is not gone, and the next install puts its copy back.
    if (!staging_folders(ctx.applications_dir, folder).empty()) continue;
    cleanup_app_data(ctx, id);
    ++swept;
  }
  return swept;
}

void remove_everything(const Context& ctx) {
  for (std::string_view id : kRemovalOrder) {
    const std::string folder = *get_app_folder_name(id);
    remove_quietly(ctx.applications_dir / folder);
    (void)sweep_staging(ctx.applications_dir, folder);  // failures are skipped like the rest
  }
  if (ctx.home_dir) {
    for (std::string_view folder : launcher_identity::kHomeFolders) {
      remove_quietly(*ctx.home_dir / folder);
    }
    for (std::string_view id : kRemovalOrder) {
      const SuiteApp& app = *find_suite_app(id);
      if (app.bundle_id) remove_quietly(*ctx.home_dir / suite_support_folder(*app.bundle_id));
    }
  }
  // The running launcher's own bundle goes last, when it is installed under one of its names.
  for (std::string_view folder : launcher_identity::kBundleFolders) {
    remove_quietly(ctx.applications_dir / folder);
  }
}

Result<Json> uninstall_app(const Context& ctx, const Args& args) {
  auto done = uninstall(ctx, args.required("appId"));
  if (!done) return fail(done.error());
  return Json(nullptr);
}

Result<Json> cleanup_residual_data(const Context& ctx, const Args&) {
  return Json(cleanup_residual(ctx));
}

Result<Json> nuclear_uninstall(const Context& ctx, const Args&) {
  {
    const auto locks = lock_every_app(ctx);
    if (!locks) return fail(std::string(kAppBusy));
    remove_everything(ctx);
  }  // the lock files go before the exit, which may not wait for this function's end
  // The page may never see the answer: the process is on its way out.
  if (ctx.exit != nullptr) ctx.exit->request_exit(0);
  return Json(nullptr);
}

}  // namespace meridane
