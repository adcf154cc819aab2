#include "suite/launch.hpp"

#include "core/fs.hpp"
#include "product/catalogue.hpp"

namespace meridane {

Result<Json> launch_app(const Context& ctx, const Args& args) {
  auto folder = get_app_folder_name(args.required("appId"));
  if (!folder) return fail(folder.error());
  const auto bundle = ctx.applications_dir / *folder;
  if (!path_exists(bundle)) return fail("Application non trouvée à : " + path_text(bundle));

  auto started = ctx.processes->spawn_detached({"open", {bundle.string()}});
  if (!started) return fail("Impossible de lancer l'app: " + started.error());
  return Json(nullptr);
}

Result<Json> reset_launch_services_for_app(const Context& ctx, const Args&) {
  // A full path: the tool is not on PATH on a real system.
  auto reset = ctx.processes->run(
      {ctx.lsregister_path.string(), {"-kill", "-r", "-domain", "local", "-domain", "user"}});
  if (!reset) return fail("Échec lsregister: " + reset.error());
  if (!reset->success) return fail("Échec du reset Launch Services.");

  // The Dock rereads the database when it restarts; without a Dock there is nothing to refresh.
  (void)ctx.processes->run({"killall", {"Dock"}});
  return Json("Launch Services réinitialisé avec succès.");
}

}  // namespace meridane
