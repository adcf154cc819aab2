#pragma once

namespace meridane {

// Builds the window shell, installs the command router and hands the main thread to the event
// loop. Returns only when the application ends, with the process's exit code.
int run();

}  // namespace meridane
