/*
 * Formats a tagged line in memory and sends it to standard error unbuffered, giving up silently on
 * a real error.
 */
#include "core/log.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace meridane {

void log_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken standard error
    }
    // A write may take only part of the line: after 10 of 30 bytes, the next pass sends the other
    // 20.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace meridane
