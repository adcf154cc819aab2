/*
 * Unpacks an archive with the external `unzip`, picks the bundle out of the result and moves it to
 * its final path. The functions share no state: each reports its own failure, and paths are all
 * that links them. The swap tries an exchange first and falls back to two renames.
 */
#include "install/unpack.hpp"

#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace meridane {
namespace {

// Any other error, EACCES for one, ends the swap with no fallback.
bool exchange_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace

std::expected<void, UnzipFailure> unzip_into(const Context& ctx,
                                             const std::filesystem::path& archive,
                                             const std::filesystem::path& folder) {
  auto unzip = ctx.processes->run({"unzip",
                                   {"-o", "-q", archive.string(), "-d", folder.string()},
                                   Stdio::Null,
                                   Stdio::Capture,
                                   Stdio::Capture});
  if (!unzip) return std::unexpected(UnzipFailure{false, unzip.error(), ""});
  if (!unzip->success) {
    return std::unexpected(UnzipFailure{true, lossy_utf8(unzip->err), unzip->status});
  }
  return {};
}

std::optional<std::filesystem::path> find_bundle(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_bundle_name) {
  for (const std::string& name : entry_names(folder)) {
    if (!is_bundle_name(lossy_utf8(name))) continue;
    if (is_real_directory(folder / name)) return folder / name;
    // The first match decides: with a file A.app listed before a folder B.app, both matching, the
    // result is nothing.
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
  // A non-empty folder already at `aside` makes this rename fail, with `target` still in place.
  if (::rename(target.c_str(), aside.c_str()) != 0) return fail(std::strerror(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Kept before the rename back, which may overwrite errno.
    const int moved = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return fail(std::strerror(moved));
  }
  // Here the old entry is left at `aside`, not at `staged`.
  return {};
}

}  // namespace meridane
