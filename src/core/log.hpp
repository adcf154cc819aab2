#pragma once
// Developer log lines: "[tag] text" on standard error, one line per call.

#include <string_view>

namespace meridane {

// The line goes out in a single write so that lines from concurrent commands never interleave.
void log_line(std::string_view tag, std::string_view text);

// Makes a write into a pipe whose reader has gone fail with EPIPE instead of ending the process:
// standard error may be such a pipe, and a log line must never stop an installation half-way.
// Called first thing by the process entries. Children get the default action back when they
// start (see the process runner).
void ignore_broken_pipes();

}  // namespace meridane
