#include "support/private_tmp.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/fake_tools.hpp"

namespace meridane::test {
namespace {

// Set in the child to the parent's device of /tmp: the proof that the child's is another one.
constexpr const char* kParentTmpDevice = "MERIDANE_PARENT_TMP_DEVICE";

std::string tmp_device() {
  struct stat st {};
  if (::stat("/tmp", &st) != 0) return "";
  return std::to_string(st.st_dev);
}

// The folder directly under /tmp that holds `path`, or "" when it is not under /tmp.
std::string top_under_tmp(const std::filesystem::path& path) {
  auto it = path.begin();
  if (path.empty() || *it != "/" || ++it == path.end() || *it != "tmp" || ++it == path.end())
    return "";
  return "/tmp/" + it->string();
}

// The namespace, with the fresh /tmp mounted in it, then the command. A checkout that itself lives
// under /tmp (the test binary, its tools and its sources) is mounted again at its own path in the
// fresh /tmp, from the shell's working folder, which still reaches the hidden one.
std::string in_namespace(const std::string& command, const std::string& keep = "") {
  const std::string mount_tmp = "mount -t tmpfs -o mode=1777,size=512m meridane-private-tmp /tmp";
  std::string script = mount_tmp;
  if (!keep.empty()) {
    script = "cd \"$KEEP\" && " + mount_tmp +
             " && mkdir -p \"$KEEP\" && mount --no-canonicalize --bind . \"$KEEP\" && cd /";
  }
  return "KEEP=" + shell_quote(keep) + " unshare --mount --propagation private -- /bin/sh -c " +
         shell_quote(script + " && exec \"$@\"") + " sh " + command;
}

}  // namespace

bool in_private_tmp() {
  const char* parent = std::getenv(kParentTmpDevice);
  if (parent == nullptr) return false;
  struct statfs fs {};
  return tmp_device() != parent && ::statfs("/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

PrivateTmpRun rerun_in_private_tmp(const std::string& test_name) {
  PrivateTmpRun run;
  if (std::getenv(kParentTmpDevice) != nullptr) {
    // Already the child, yet /tmp is not another file system: never run on, nor again.
    run.outcome = PrivateTmpRun::Outcome::Failed;
    run.output = "the child's /tmp is not a fresh file system of its own";
    return run;
  }
  if (sh("command -v unshare >/dev/null") != 0) {
    run.output = "no private mount namespace here: unshare (util-linux) is missing";
    return run;
  }
  if (sh(in_namespace("true") + " >/dev/null 2>&1") != 0) {
    run.output = "no private mount namespace here: unshare -m with a tmpfs on /tmp is refused";
    return run;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    run.outcome = PrivateTmpRun::Outcome::Failed;
    run.output = "cannot find the test binary: " + ec.message();
    return run;
  }
  const std::string filter = "--gtest_filter=" + test_name;
  const std::string command =
      std::string(kParentTmpDevice) + "=" + tmp_device() + " " +
      in_namespace(shell_quote(self.string()) + " " + shell_quote(filter) + " --gtest_color=no",
                   top_under_tmp(self)) +
      " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) {
    run.outcome = PrivateTmpRun::Outcome::Failed;
    run.output = "cannot start the child";
    return run;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) run.output.append(buf, n);
  const int status = ::pclose(child);
  const bool exited_ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (exited_ok && run.output.find("[  PASSED  ] 1 test.") != std::string::npos) {
    run.outcome = PrivateTmpRun::Outcome::Passed;
  } else if (exited_ok && run.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    run.outcome = PrivateTmpRun::Outcome::Skipped;
  } else {
    run.outcome = PrivateTmpRun::Outcome::Failed;
  }
  return run;
}

}  // namespace meridane::test
