#include "product/stage.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace meridane {
namespace {

constexpr std::size_t kRandomChars = 6;  // the XXXXXX of mkdtemp

bool exchange_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

std::string hidden_name(std::string_view bundle_folder, std::string_view what) {
  // Appended piece by piece: GCC 12's optimiser takes the chain of operator+ for an overlap.
  std::string name;
  name.reserve(1 + bundle_folder.size() + what.size());
  name += '.';
  name += bundle_folder;
  name += what;
  return name;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

void log_step(const Preparation& how, const std::string& line) {
  if (!how.log_tag.empty()) log_line(how.log_tag, line);
}

}  // namespace

std::string staging_prefix(std::string_view bundle_folder, StageKind kind) {
  return hidden_name(bundle_folder, kind == StageKind::Install ? ".install-" : ".update-");
}

std::filesystem::path app_lock_file(const std::filesystem::path& applications,
                                    std::string_view bundle_folder) {
  return applications / hidden_name(bundle_folder, ".lock");
}

std::string kept_copy_name(std::string_view bundle_folder) {
  return std::string(bundle_folder) + ".previous";
}

std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& parent,
                                                   std::string_view bundle_folder, StageKind kind) {
  const std::string prefix = staging_prefix(bundle_folder, kind);
  std::vector<std::filesystem::path> found;
  for (const std::string& name : entry_names(parent)) {
    struct stat st {};
    // Only the names a stage is made under: the prefix and mkdtemp's six characters.
    if (name.starts_with(prefix) && name.size() == prefix.size() + kRandomChars &&
        ::lstat((parent / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      found.push_back(parent / name);
    }
  }
  return found;
}

bool restore_kept_copy(const std::filesystem::path& applications, std::string_view bundle_folder) {
  const auto bundle = applications / std::string(bundle_folder);
  if (entry_exists(bundle)) return false;
  for (const auto& staging : staging_folders(applications, bundle_folder)) {
    const auto kept = staging / kept_copy_name(bundle_folder);
    if (is_real_directory(kept) && ::rename(kept.c_str(), bundle.c_str()) == 0) return true;
  }
  return false;
}

std::size_t sweep_staging(const std::filesystem::path& parent, std::string_view bundle_folder,
                          StageKind kind) {
  const auto found = staging_folders(parent, bundle_folder, kind);
  // What cannot be removed now is swept by the next operation on the bundle. Whatever modes an
  // old copy came with, a stage is ours alone to remove.
  for (const auto& path : found) (void)remove_own_tree(path);
  return found.size();
}

Result<AppClaim> AppClaim::take(const std::filesystem::path& applications,
                                std::string_view bundle_folder) {
  AppClaim claim;
  auto lock = OperationLock::take(app_lock_file(applications, bundle_folder));
  if (!lock) {
    if (lock.error().busy) return fail(std::string(kAppBusy));
    claim.lock_failure_ = lock.error().text;
    return claim;
  }
  claim.lock_.emplace(std::move(*lock));
  // A copy set aside between the two renames of a swap without exchange is still the installed
  // app: it goes back before anything else. Then the half-finished copies go.
  claim.restored_ = restore_kept_copy(applications, bundle_folder);
  (void)sweep_staging(applications, bundle_folder);  // a count nobody needs here
  return claim;
}

std::expected<void, UnzipFailure> unzip_into(const Context& ctx,
                                             const std::filesystem::path& archive,
                                             const std::filesystem::path& folder) {
  auto unzip = ctx.processes->run({"unzip",
                                   {"-o", "-q", archive.string(), "-d", folder.string()},
                                   Stdio::Null,
                                   Stdio::Capture,
                                   Stdio::Capture});
  if (!unzip) return std::unexpected(UnzipFailure{false, unzip.error(), "", std::nullopt});
  if (!unzip->success) {
    return std::unexpected(
        UnzipFailure{true, lossy_utf8(unzip->err), unzip->status, unzip->exit_code});
  }
  return {};
}

std::optional<std::filesystem::path> find_bundle(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_bundle_name) {
  for (const std::string& name : entry_names(folder)) {
    if (!is_bundle_name(lossy_utf8(name))) continue;
    if (is_real_directory(folder / name)) return folder / name;
    return std::nullopt;
  }
  return std::nullopt;
}

Result<void> swap_into_place(const std::filesystem::path& staged,
                             const std::filesystem::path& target,
                             const std::filesystem::path& aside) {
  if (!entry_exists(target)) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return fail(std::strerror(errno));
    return {};
  }
  // Where the system or the file system cannot exchange, two renames stand in for it.
  const int err = exchange_entries_errno(staged, target);
  if (err == 0) return {};
  if (!exchange_unsupported(err)) return fail(std::strerror(err));
  if (::rename(target.c_str(), aside.c_str()) != 0) return fail(std::strerror(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int moved = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return fail(std::strerror(moved));
  }
  return {};
}

std::expected<BundleStage, int> BundleStage::create(const std::filesystem::path& parent,
                                                    std::string_view bundle_folder,
                                                    StageKind kind) {
  std::string name = (parent / (staging_prefix(bundle_folder, kind) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno);
  return BundleStage(std::filesystem::path(name));
}

BundleStage::BundleStage(BundleStage&& other) noexcept
    : path_(std::move(other.path_)), kept_(other.kept_) {
  other.kept_ = true;  // the moved-from stage owns nothing
}

BundleStage::~BundleStage() {
  if (!kept_ && !path_.empty()) (void)remove_own_tree(path_);
}

std::uint32_t prepared_mode(std::uint32_t listed, bool folder) {
  // chmod -R u+w, then restrict_to_owner: the two steps prepare takes.
  return owner_only_mode(listed | S_IWUSR, folder);
}

Result<void> BundleStage::prepare(const Context& ctx, const std::filesystem::path& tree,
                                  const Preparation& how, bool* marked) const {
  if (how.make_writable) {
    // Write permission first: clearing attributes needs a writable tree.
    log_step(how, "Setting write permissions on: " + path_text(tree));
    auto chmod = ctx.processes->run({"chmod", {"-R", "u+w", tree.string()}});
    if (!chmod) return fail("Impossible de lancer chmod: " + chmod.error());
    if (!chmod->success) log_step(how, "WARNING: chmod u+w failed (status " + chmod->status + ")");
  }

  log_step(how, "Removing quarantine on: " + path_text(tree));
  // -s: a link in the bundle has its own attributes cleared, never those of what it points to.
  auto xattr = ctx.processes->run({"xattr", {"-crs", tree.string()}});
  if (how.quarantine_required) {
    if (!xattr) return fail("Impossible de lancer xattr: " + xattr.error());
    if (!xattr->success) return fail(std::string(kQuarantineKept));
    log_step(how, "Quarantine removed OK");
  }

  // Written last, so that a marker always belongs to a complete bundle. A marker that came in
  // the archive, a link included, is replaced, never written through.
  if (marked != nullptr) *marked = false;
  if (how.version) {
    if (auto written = write_fresh_file(tree / kVersionMarker, *how.version); !written) {
      log_step(how, "Warning: failed to write " + std::string(kVersionMarker) + ": " +
                        written.error());
    } else {
      if (marked != nullptr) *marked = true;
      log_step(how, "Wrote " + std::string(kVersionMarker) + ": " + *how.version);
    }
  }

  // The archive's modes are not trusted: a file another user of the Mac could write, or a setuid
  // bit, would let them run their code as this user at the bundle's next start.
  if (auto restricted = restrict_to_owner(tree); !restricted) {
    log_step(how, "FAIL: could not restrict the modes: " + restricted.error());
    return fail("Impossible de protéger " + std::string(how.subject) +
                " contre les autres utilisateurs: " + restricted.error());
  }
  return {};
}

Result<void> BundleStage::flush() const { return flush_tree(path_); }

std::expected<void, PlaceFailure> put_in_place(const BundleStage& stage,
                                               const std::filesystem::path& staged,
                                               const std::filesystem::path& bundle,
                                               const std::optional<std::string>& marker) {
  const auto staged_identity = identity_of(staged);
  const std::string folder = bundle.filename().string();
  if (auto swapped = swap_into_place(staged, bundle, stage.path() / kept_copy_name(folder));
      !swapped) {
    return std::unexpected(PlaceFailure{PlaceFailure::Swap, swapped.error()});
  }
  if (auto flushed = flush_folder(bundle.parent_path()); !flushed)
    return std::unexpected(PlaceFailure{PlaceFailure::Flush, flushed.error()});

  // What is at the bundle path now must be the very folder finished in the stage, with its
  // marker: anything else was put there by someone else while the install ran.
  bool marker_there = true;
  if (marker) {
    const auto read = read_whole_file(bundle / kVersionMarker);
    marker_there = read && *read == *marker;
  }
  if (!staged_identity || identity_of(bundle) != staged_identity || !marker_there)
    return std::unexpected(PlaceFailure{PlaceFailure::Changed, ""});
  return {};
}

}  // namespace meridane
