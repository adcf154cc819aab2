/*
 * Runs shell lines as a second system account and keeps that account's entries planted in a shared
 * folder. second_user supplies the ids, argv_for wraps a line in setpriv, and spawn starts it as
 * the leader of a new process group. run_as waits for the result, while start_as hands the pid to
 * a caller that must end and reap it. Squatter is built on start_as and relies on the group to
 * kill the shell together with its helpers.
 */
#include "support/second_user.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace meridane::test {
namespace {

constexpr const char* kName = "meridane-other";

std::vector<std::string> argv_for(const SecondUser& user, const std::string& command_line) {
  return {"setpriv",
          "--reuid=" + std::to_string(user.uid),
          "--regid=" + std::to_string(user.gid),
          "--clear-groups",
          "--",
          "/bin/sh",
          "-c",
          command_line};
}

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A group of its own, so that whatever it started can be ended with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::expected<SecondUser, std::string> second_user() {
  if (::geteuid() != 0) return std::unexpected("needs root, to act as a second user");
  if (sh("command -v setpriv >/dev/null && command -v useradd >/dev/null") != 0)
    return std::unexpected("setpriv or useradd is missing");
  // useradd runs only when id does not find the account, so later calls reuse it.
  if (sh(std::string("id -u ") + kName + " >/dev/null 2>&1 || useradd --system --no-create-home " +
         "--shell /usr/sbin/nologin " + kName) != 0)
    return std::unexpected("could not make the user " + std::string(kName));
  const passwd* pw = ::getpwnam(kName);
  if (pw == nullptr) return std::unexpected("no user " + std::string(kName));
  return SecondUser{pw->pw_uid, pw->pw_gid};
}

int run_as(const SecondUser& user, const std::string& command_line) {
  const pid_t pid = spawn(argv_for(user, command_line), false);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A command ended by a signal gives 128 plus the signal's number, as shells report it: SIGKILL
  // (9) becomes 137. A result of -1 means that it could not be started or waited for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t start_as(const SecondUser& user, const std::string& command_line) {
  return spawn(argv_for(user, command_line), true);
}

std::filesystem::path shared_folder(const std::filesystem::path& parent) {
  namespace fs = std::filesystem;
  // Replaces the whole mode with 0701: others can pass through to a known path but cannot list the
  // parent.
  fs::permissions(parent, fs::perms::owner_all | fs::perms::others_exec);
  const fs::path shared = parent / "shared";
  fs::create_directories(shared);
  // Set after creation, because the umask limits the mode a new folder gets.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  return shared;
}

std::vector<std::string> open_to_others(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID)) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    // Relative to the parent of root, so root shows up under its own name: with root /a/shared,
    // the entry /a/shared/x of mode 0775 becomes "shared/x 775".
    out.push_back(path.lexically_relative(root.parent_path()).string() + " " + mode);
  };
  check(root);
  walk_tree(root, [&](const fs::directory_entry& entry) { check(entry.path()); });
  return out;
}

Squatter::Squatter(const SecondUser& user, const std::filesystem::path& folder,
                   const std::vector<std::string>& names, Kind kind,
                   const std::filesystem::path& theirs) {
  // In the script $T is theirs and $1 the name to plant. The -n of ln makes it replace an existing
  // link to a folder instead of creating the new link inside that folder.
  const std::string how = kind == Kind::Link ? "ln -sfn \"$T\" \"$1\""
                          : kind == Kind::File
                              ? "cp \"$T\" \"$1\""
                              : "mkdir -p \"$1/inside\" && cp \"$T\" \"$1/inside/\"";
  std::string list;
  for (const auto& n : names) {
    list += ' ';
    list += shell_quote(n);
  }
  const auto flag = folder / ".squatter-ready";
  // A flag left by an earlier squatter would end the wait below before this one has planted
  // anything.
  std::filesystem::remove(flag);
  const std::string script = "cd " + shell_quote(folder.string()) +
                             " || exit 1\nT=" + shell_quote(theirs.string()) + "\nplant() { " +
                             how + "; }\nfor n in" + list +
                             "; do plant \"$n\"; done\n: > .squatter-ready\n"
                             "while :; do for n in" +
                             list +
                             "; do rm -rf \"$n.new\"; plant \"$n.new\" && mv -fT \"$n.new\" \"$n\" "
                             "2>/dev/null; done; done\n";
  pid_ = start_as(user, script);
  // Up to 1000 waits of 10 ms, about 10 seconds. The script makes the flag only after its first
  // pass over the names.
  for (int i = 0; i < 1000 && pid_ > 0 && !ready_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = std::filesystem::exists(flag);
  }
}

Squatter::~Squatter() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // The shell is reaped first, since a zombie still counts as a group member and would keep the
  // probe below succeeding.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Its last ln, cp or mv may still be on its way out: the group is gone once none is left.
  for (int i = 0; i < 500 && ::kill(-pid_, 0) == 0; ++i) {
    ::kill(-pid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace meridane::test
