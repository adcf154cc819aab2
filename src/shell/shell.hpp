#pragma once
// The window shell as the rest of the launcher sees it: post to the main thread, emit an event,
// end the process, window actions. Free of GTK and WebKit so that another platform's web view
// can stand behind the same few calls.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "shell/config.hpp"
#include "shell/transport.hpp"

namespace meridane::shell {

// `emit` and `request_exit` may be called from any thread; everything else belongs to the main
// thread, in the order of startup.
class Shell : public EventSink, public ExitHandle, public ShellFunctions {
 public:
  // Lets the page open web addresses and reveal items inside `reveal_root`.
  virtual void register_opener(std::filesystem::path reveal_root) = 0;
  // Where launcher commands go; the shell's reserved names never reach it.
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Creates the window and its view from `config`, serves the page and shows it.
  virtual Result<void> build(const AppConfig& config) = 0;
  // Runs the main loop until the window closes (code 0) or an exit is requested (its code).
  // May be entered again while the window still exists.
  virtual int run_loop() = 0;
  // Runs `task` on the main thread at its next turn.
  virtual void post(std::function<void()> task) = 0;
};

// Connects to the display. Fails with the shell's text when there is none.
Result<std::unique_ptr<Shell>> create_shell();

// The line written to standard error when the application cannot be started.
std::string fatal_start_line(std::string_view error);

}  // namespace meridane::shell
