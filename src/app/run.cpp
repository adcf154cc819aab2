#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/commands.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/router.hpp"
#include "product/context.hpp"
#include "shell/shell.hpp"

namespace meridane {
namespace {

int fatal(std::string_view error) {
  const std::string line = shell::fatal_start_line(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int run() {
  ignore_broken_pipes();

  // 1. The window shell with its default settings.
  auto created = shell::create_shell();
  if (!created) return fatal(created.error());
  shell::Shell& app = **created;

  // 2. The command router, on a pool of workers with long commands kept apart. The shell is
  //    every command's event sink and exit handle.
  const Context ctx = default_context(app, app);
  CommandRuntime runtime;
  const Router router = runtime.router(ctx, command_table());
  app.set_command_handler(
      [&router](std::string_view name, const Json& args, std::function<void(std::string)> done) {
        return router.dispatch(name, args,
                               [done = std::move(done)](Reply reply) { done(reply.to_wire()); });
      });

  // 3. The window and the page, from the compiled-in configuration.
  if (auto built = app.build(shell::app_config(shell::embedded_page())); !built) {
    return fatal(built.error());
  }

  // 4. The main loop, for the rest of the process's life. Workers may still be busy (a download
  //    runs for minutes) and must not be joined: the process ends here, without unwinding.
  const int code = app.run_loop();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace meridane
