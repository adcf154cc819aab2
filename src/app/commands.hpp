#pragma once
// The command table: the one place that knows every layer's commands.

#include <optional>
#include <span>

#include "core/command.hpp"
#include "product/context.hpp"

namespace meridane {

// Every command the page may call.
std::span<const Command> command_table();

// The launcher's executable has one mode besides the window, which only its update script asks
// for: the code to exit with when the arguments call for it, nothing otherwise. The headless tool
// answers it too, so that tests can stand it in for the launcher.
std::optional<int> run_helper_mode(int argc, const char* const* argv);

}  // namespace meridane
