#pragma once
// The bundle stage: every way of putting a new copy of a bundle in place goes through it. A new
// copy is finished in a hidden folder beside the installed one (an exchange needs both on one
// volume), made durable, then swapped in whole; the swap is the one commit point. Installs,
// the launcher's update and removals share the hidden entries named here, and one operation per
// app runs at a time under the app's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock.hpp"
#include "core/result.hpp"
#include "product/context.hpp"

namespace meridane {

// What an install, an uninstall or the full removal answers when another holds the app's lock.
inline constexpr std::string_view kAppBusy = "Une opération est en cours pour cette app.";
// Followed by the system's reason; both the apps' install and the launcher's update say them.
inline constexpr std::string_view kUnzipCannotStart = "Impossible d'exécuter unzip: ";
// An app whose quarantine stays (or an archive without the app to free of it) does not open.
inline constexpr std::string_view kQuarantineKept =
    "Impossible de retirer les attributs de quarantaine.";
inline constexpr std::string_view kStageCannotCreate =
    "Impossible de créer le dossier d'extraction: ";

// Which operation a staging folder belongs to: an app's install, or the launcher's own update.
// Each sweeps only its own.
enum class StageKind { Install, Update };

// The hidden entries beside a bundle all start with "." and the bundle's folder name:
// ".Torvane.app.install-" + random (an install's staging folder), ".Meridane Launcher.app.update-"
// + random (the launcher's), ".Torvane.app.lock".
std::string staging_prefix(std::string_view bundle_folder, StageKind kind = StageKind::Install);

// ".Torvane.app.lock" in the applications folder.
std::filesystem::path app_lock_file(const std::filesystem::path& applications,
                                    std::string_view bundle_folder);

// Where a swap without atomic exchange keeps the old copy, inside the staging folder, while the
// bundle path is empty: "Torvane.app.previous".
std::string kept_copy_name(std::string_view bundle_folder);

// This user's staging folders of the bundle in `parent` (real folders only; entries of others are
// not ours to judge).
std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& parent,
                                                   std::string_view bundle_folder,
                                                   StageKind kind = StageKind::Install);

// When the bundle path is empty and an interrupted swap kept the old copy, puts it back. Only
// under the app's lock. True when a copy was put back.
bool restore_kept_copy(const std::filesystem::path& applications, std::string_view bundle_folder);

// Removes the bundle's staging folders with whatever they hold. Only under the app's lock (or,
// for the launcher, its update lock), so that none is in use. Gives how many there were.
std::size_t sweep_staging(const std::filesystem::path& parent, std::string_view bundle_folder,
                          StageKind kind = StageKind::Install);

// An app claimed for one operation: its lock taken, the copy an interrupted swap set aside put
// back, the leftovers of earlier attempts swept. Where the lock cannot be created (no
// applications folder, one that cannot be written) there is nothing to guard, and the claim holds
// without it: the operation then fails at its own first write, with that step's message.
class AppClaim {
 public:
  // Fails with kAppBusy when another operation holds the app's lock.
  [[nodiscard]] static Result<AppClaim> take(const std::filesystem::path& applications,
                                             std::string_view bundle_folder);

  bool locked() const { return lock_.has_value(); }
  // Why the lock could not be taken, when it was not.
  const std::string& lock_failure() const { return lock_failure_; }
  // True when a copy set aside by an interrupted swap was put back at the bundle path.
  bool restored() const { return restored_; }

 private:
  AppClaim() = default;
  std::optional<OperationLock> lock_;
  std::string lock_failure_;
  bool restored_ = false;
};

struct UnzipFailure {
  bool started = false;          // false: unzip could not be started, and `text` says why
  std::string text;              // start failure, or unzip's error output as lossy UTF-8
  std::string status;            // when it ran: "exit status: N", or the signal that ended it
  std::optional<int> exit_code;  // when it ran and exited
};

// Runs `unzip -o -q <archive> -d <folder>` and waits for it.
[[nodiscard]] std::expected<void, UnzipFailure> unzip_into(const Context& ctx,
                                                           const std::filesystem::path& archive,
                                                           const std::filesystem::path& folder);

// The first top-level entry of `folder`, in listing order, whose name (as lossy UTF-8) satisfies
// `is_bundle_name`, provided it is a real folder. Nothing when there is none, when that entry is
// a file or a link (a link would lead the tools and the swap out of the archive), or when the
// folder cannot be listed.
std::optional<std::filesystem::path> find_bundle(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_bundle_name);

// Puts `staged` at `target` in one step. When something is at `target` it is exchanged
// atomically, so that `target` holds either entry at every instant, and the old entry ends up at
// `staged`. Where the file system cannot exchange, the old entry is moved to `aside` first and put
// back if the new one cannot follow. Links are moved as links, never followed. The error is the
// system's text.
[[nodiscard]] Result<void> swap_into_place(const std::filesystem::path& staged,
                                           const std::filesystem::path& target,
                                           const std::filesystem::path& aside);

// The file an install writes at the top of a bundle with the version it put in place; the
// status reads it, and an update by patch set starts from it.
inline constexpr std::string_view kVersionMarker = ".installed_version";

// The mode an entry of an archive (or a file list) has once prepared with `make_writable`: what
// an update by patch set expects of the copy an install left.
std::uint32_t prepared_mode(std::uint32_t listed, bool folder);

// How a staged tree is made ready to run, in this order: writable by its owner (so that the
// attributes can be cleared), its quarantine attributes cleared, its version marker written last
// (a marker always belongs to a complete bundle), then its modes restricted to its owner.
struct Preparation {
  std::string_view log_tag;  // the command's tag; empty: the steps are not logged
  bool make_writable = false;
  // An app that keeps its quarantine will not open, so its install fails; the launcher's update
  // goes on whatever xattr answers.
  bool quarantine_required = false;
  std::optional<std::string> version;  // written to kVersionMarker when given
  std::string_view subject;            // "l'app", "le lanceur": named in the protection failure
};

// A fresh folder of this user's beside the bundle, removed with whatever it holds when the stage
// ends, however it ends (a half-unpacked copy after a failure, the old copy after the swap),
// unless it is kept for someone else to finish.
class BundleStage {
 public:
  // Makes "<staging prefix>XXXXXX" in `parent`. The error is the system's errno value, which the
  // callers turn into their own messages.
  [[nodiscard]] static std::expected<BundleStage, int> create(const std::filesystem::path& parent,
                                                              std::string_view bundle_folder,
                                                              StageKind kind);
  BundleStage(BundleStage&& other) noexcept;
  BundleStage& operator=(BundleStage&&) = delete;
  BundleStage(const BundleStage&) = delete;
  BundleStage& operator=(const BundleStage&) = delete;
  // What cannot be removed now is swept by the next operation on the bundle.
  ~BundleStage();

  const std::filesystem::path& path() const { return path_; }
  // The stage outlives this object: the launcher's update script finishes it.
  void keep() { kept_ = true; }

  [[nodiscard]] std::expected<void, UnzipFailure> unpack(
      const Context& ctx, const std::filesystem::path& archive) const {
    return unzip_into(ctx, archive, path_);
  }

  // Runs the preparation on `tree` (the staged bundle, or the whole stage). The error is the
  // complete message for the user; `marked` tells whether the marker was written.
  [[nodiscard]] Result<void> prepare(const Context& ctx, const std::filesystem::path& tree,
                                     const Preparation& how, bool* marked = nullptr) const;

  // Makes the stage durable: without this, a journal may commit the swap before the new files'
  // data, and a power cut then leaves a bundle of empty files in place of both copies.
  [[nodiscard]] Result<void> flush() const;

 private:
  explicit BundleStage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool kept_ = false;
};

// Why putting a staged bundle in place failed.
struct PlaceFailure {
  enum Step { Swap, Flush, Changed } step;
  std::string text;  // the system's text for Swap and Flush
};

// Swaps `staged` (inside `stage`) in at `bundle`, makes the swap durable, then checks that the
// bundle path holds that very folder, with `marker` as its version marker when one was written.
[[nodiscard]] std::expected<void, PlaceFailure> put_in_place(
    const BundleStage& stage, const std::filesystem::path& staged,
    const std::filesystem::path& bundle, const std::optional<std::string>& marker);

}  // namespace meridane
