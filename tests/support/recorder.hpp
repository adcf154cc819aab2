#pragma once
// Test doubles for the shell's side of the context.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "product/context.hpp"

namespace meridane::test {

class RecordingSink final : public EventSink {
 public:
  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    if (fail_after_ && seen_ >= *fail_after_) return fail("fenêtre fermée");
    ++seen_;
    events_.push_back(std::string(event) + " " + payload_json);
    return {};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Makes every emit after the first n fail.
  void fail_after(std::size_t n) {
    std::lock_guard lock(mutex_);
    fail_after_ = n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<std::size_t> fail_after_;
  std::size_t seen_ = 0;
};

class RecordingExit final : public ExitHandle {
 public:
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
  }
  std::vector<int> codes() const {
    std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> codes_;
};

// A context rooted in temporary folders; the caller points the fields where the test needs them.
inline Context make_context(const std::filesystem::path& root, EventSink& sink, ExitHandle& exit) {
  Context ctx;
  ctx.applications_dir = root / "Applications";
  ctx.home_dir = root / "home";
  ctx.temp_dir = root / "tmp";
  ctx.service_base = "https://127.0.0.1:1";
  ctx.lsregister_path = root / "lsregister";
  ctx.executable_path = root / "Meridane Launcher.app/Contents/MacOS/meridane-launcher";
  ctx.events = &sink;
  ctx.exit = &exit;
  ctx.unix_seconds = [] { return std::int64_t{1700000000}; };
  ctx.processes = &system_process_runner();
  std::filesystem::create_directories(ctx.applications_dir);
  std::filesystem::create_directories(*ctx.home_dir);
  std::filesystem::create_directories(ctx.temp_dir);
  // As the user's own temporary folder is (macOS gives each user one only they can enter).
  std::filesystem::permissions(ctx.temp_dir, std::filesystem::perms::owner_all);
  return ctx;
}

}  // namespace meridane::test
