#pragma once
// The command table: the one place that knows every layer's commands.

#include <span>

#include "core/command.hpp"

namespace meridane {

// Every command the page may call.
std::span<const Command> command_table();

}  // namespace meridane
