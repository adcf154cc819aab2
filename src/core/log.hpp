#pragma once
// Developer log lines: "[tag] text" on standard error, one line per call.

#include <string_view>

namespace meridane {

// The line goes out in a single write so that lines from concurrent commands never interleave.
void log_line(std::string_view tag, std::string_view text);

}  // namespace meridane
