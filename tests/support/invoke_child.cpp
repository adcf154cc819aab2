/*
 * Starts the runner with posix_spawn, collects its standard output through a pipe until end of
 * file, then reaps it and turns its wait status and resource usage into an InvokeResult. The
 * environment and argument arrays are built before the spawn, and the pipe ends the child uses are
 * closed here right after it. An optional callback can talk to the child while it runs. Sanitizer
 * reports are gathered from a temporary folder once the child is gone.
 */
#include "support/invoke_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>

extern char** environ;

namespace meridane::test {

InvokeResult run_invoke(const std::vector<std::string>& args, const InvokeOptions& options) {
  std::map<std::string, std::string> env;
  // Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // AddressSanitizer keeps freed memory in quarantine, which a peak measure would take for growth.
  env["ASAN_OPTIONS"] += std::string(env["ASAN_OPTIONS"].empty() ? "" : ":") +
                         "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  // The child's standard error is never read: a sanitizer's report goes to a file instead, and is
  // passed on below, so that a child failing under a sanitizer says why.
  std::string reports_template =
      (std::filesystem::temp_directory_path() / "meridane-child-XXXXXX").string();
  // mkdtemp fills in the X's in place, so the path is copied only afterwards. If it fails, the
  // child still runs, without report files.
  const bool reports = ::mkdtemp(reports_template.data()) != nullptr;
  const std::filesystem::path reports_dir = reports_template;
  if (reports) {
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      env[name] += std::string(env[name].empty() ? "" : ":") +
                   "log_path=" + (reports_dir / "report").string();
    }
  }
  // Applied last, so a caller's value replaces the whole variable, including the options added
  // above.
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into env_lines, which must be complete by now and stay unchanged until the
  // spawn.
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{MERIDANE_INVOKE_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2] = {-1, -1}, in[2] = {-1, -1};
  // O_CLOEXEC keeps the original descriptors out of the child; the copies made by adddup2 stay
  // open there.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.on_output && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (options.err == ChildStderr::BrokenPipe) {
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::close(err[0]);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with SIGPIPE at its default, as a shell would start the launcher.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The set takes effect only with the flag below. Without it, an ignored SIGPIPE would stay
  // ignored across exec.
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (in[0] >= 0) ::close(in[0]);
  // posix_spawn returns its error number, so the message comes from rc and not from errno.
  if (rc != 0) {
    ::close(out[0]);
    if (in[1] >= 0) ::close(in[1]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }

  InvokeResult result;
  char buf[16384];
  // Read gives 0 only when no write end is left open, which is why the parent closed its own
  // out[1] above.
  for (;;) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got > 0) {
      result.out.append(buf, static_cast<std::size_t>(got));
      if (options.on_output) options.on_output(result.out, pid, in[1]);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  // Closed before the wait: a child still reading its input then sees end of file instead of
  // blocking both sides.
  if (in[1] >= 0) ::close(in[1]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // wait4 reports this child's usage, where getrusage would mix in earlier children.
  result.peak_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (reports) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(reports_dir, ec)) {
      std::ifstream report(entry.path());
      std::cerr << "meridane-invoke's sanitizer report (" << entry.path().filename().string()
                << "):\n"
                << report.rdbuf() << '\n';
    }
    std::filesystem::remove_all(reports_dir, ec);
  }
  return result;
}

}  // namespace meridane::test
