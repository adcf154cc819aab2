#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/text.hpp"

extern char** environ;

namespace meridane {
namespace {

std::string render_status(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status: " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    std::string text = "signal: " + std::to_string(sig);
#if defined(__GLIBC__)
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
#endif
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return text;
  }
  return "unknown status " + std::to_string(wstatus);
}

// A pipe whose ends close on exec, so that no other child inherits them. Apple has no pipe2; there
// the flags follow the pipe, and the window between the two is harmless because every spawn on
// Apple passes POSIX_SPAWN_CLOEXEC_DEFAULT and inherits only the descriptors it names.
bool open_cloexec_pipe(int (&fd)[2]) {
#if defined(__APPLE__)
  if (::pipe(fd) != 0) return false;
  for (int f : fd) {
    if (::fcntl(f, F_SETFD, FD_CLOEXEC) != 0) {
      const int saved = errno;
      ::close(fd[0]);
      ::close(fd[1]);
      fd[0] = fd[1] = -1;
      errno = saved;
      return false;
    }
  }
  return true;
#else
  return ::pipe2(fd, O_CLOEXEC) == 0;
#endif
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // A child starts clean whatever the spawning worker had: no blocked signals, and no signal
    // left ignored (a network library may ignore SIGPIPE process-wide while a transfer runs).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Wires one of the child's standard streams; a captured stream gets a fresh pipe.
  int wire(int target, Stdio how, Pipe& pipe) {
    switch (how) {
      case Stdio::Inherit:
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
        // Every descriptor not named by an action is closed (see `finish`): name this one.
        return posix_spawn_file_actions_addinherit_np(&actions_, target);
#else
        return 0;
#endif
      case Stdio::Null:
        return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
      case Stdio::Capture: {
        if (!open_cloexec_pipe(pipe.fd)) return errno;
        const int child_end = target == 0 ? 0 : 1;
        int rc = posix_spawn_file_actions_adddup2(&actions_, pipe.fd[child_end], target);
        return rc;
      }
    }
    return 0;
  }

  // Applies the flags and, after the standard streams are wired, closes every other descriptor:
  // a detached child must not keep the launcher's sockets or files open after it has gone, and
  // unzip or open has no use for them either.
  void finish(short extra_flags) {
    int flags = flags_ | extra_flags;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    // Apple: the child inherits only the descriptors that the file actions name.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;

 private:
  short flags_ = 0;
};

[[nodiscard]] Result<pid_t> spawn(const ProcessSpec& spec, SpawnSetup& setup) {
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp takes a program containing '/' as a path and searches PATH otherwise.
  const int rc =
      posix_spawnp(&pid, spec.program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) return fail(errno_text(rc));
  return pid;
}

// Reads both captured streams together so that neither pipe can fill up and stall the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  char buf[16384];
  for (;;) {
    int open_count = 0;
    for (auto& p : fds) open_count += p.fd >= 0;
    if (open_count == 0) return;
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  [[nodiscard]] Result<ProcessOutcome> run(const ProcessSpec& spec) const override {
    SpawnSetup setup;
    Pipe in_pipe, out_pipe, err_pipe;
    if (int rc = setup.wire(0, spec.in, in_pipe); rc != 0) return fail(errno_text(rc));
    if (int rc = setup.wire(1, spec.out, out_pipe); rc != 0) return fail(errno_text(rc));
    if (int rc = setup.wire(2, spec.err, err_pipe); rc != 0) return fail(errno_text(rc));
    setup.finish(0);
    auto pid = spawn(spec, setup);
    if (!pid) return fail(pid.error());
    in_pipe.close_end(0);
    in_pipe.close_end(1);  // a captured standard input is simply empty
    out_pipe.close_end(1);
    err_pipe.close_end(1);

    ProcessOutcome outcome;
    drain(out_pipe.fd[0], err_pipe.fd[0], outcome.out, outcome.err);
    int wstatus = 0;
    for (;;) {
      if (::waitpid(*pid, &wstatus, 0) >= 0) break;
      if (errno != EINTR) return fail(errno_text(errno));
    }
    outcome.success = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    outcome.status = render_status(wstatus);
    if (WIFEXITED(wstatus)) outcome.exit_code = WEXITSTATUS(wstatus);
    return outcome;
  }

  [[nodiscard]] Result<void> spawn_detached(const ProcessSpec& spec) const override {
    SpawnSetup setup;
    Pipe unused_in, unused_out, unused_err;
    // Captured streams make no sense for a process nobody waits for.
    auto plain = [](Stdio s) { return s == Stdio::Capture ? Stdio::Null : s; };
    if (int rc = setup.wire(0, plain(spec.in), unused_in); rc != 0) return fail(errno_text(rc));
    if (int rc = setup.wire(1, plain(spec.out), unused_out); rc != 0) return fail(errno_text(rc));
    if (int rc = setup.wire(2, plain(spec.err), unused_err); rc != 0) return fail(errno_text(rc));
    setup.finish(POSIX_SPAWN_SETSID);
    auto pid = spawn(spec, setup);
    if (!pid) return fail(pid.error());
    // Reap the child whenever it ends so it never lingers as a zombie while the launcher runs.
    std::thread([child = *pid] {
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

const ProcessRunner& system_process_runner() {
  static const PosixProcessRunner runner;
  return runner;
}

}  // namespace meridane
