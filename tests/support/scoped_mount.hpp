#pragma once
// File systems that misbehave on purpose, mounted over a test's own folder for as long as the
// guard lives. Only root may mount; elsewhere, or where mounting is refused (a container without
// the capability), `active()` is false and the test skips.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace meridane::test {

class ScopedMount {
 public:
  // A tmpfs of `size` (as mount(8) writes it: "1m") over the existing folder.
  static ScopedMount tmpfs(const std::filesystem::path& folder, const std::string& size);
  // The folder itself, seen read-only through a bind mount: nothing in it can change.
  static ScopedMount read_only(const std::filesystem::path& folder);

  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ~ScopedMount();

  bool active() const { return active_; }
  // Why the mount is not there, for the skip message.
  const std::string& refusal() const { return refusal_; }

 private:
  ScopedMount() = default;
  std::filesystem::path target_;
  bool active_ = false;
  std::string refusal_;
};

// A folder nothing can change, for as long as the guard lives. Permissions do not stop root, so
// for root it is a read-only bind mount; for everyone else every folder in it loses its write
// permission.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::filesystem::path& folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool active() const { return active_; }
  const std::string& refusal() const { return refusal_; }
  // The system's text for a change refused here.
  std::string error_text() const;

 private:
  std::optional<ScopedMount> mount_;
  std::vector<std::filesystem::path> locked_;
  bool active_ = false;
  std::string refusal_;
};

}  // namespace meridane::test
