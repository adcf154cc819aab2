#include "install/unpack.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace meridane {
namespace {

// The atomic exchange of two names in one folder tree: renameat2 RENAME_EXCHANGE on Linux
// (kernel 3.15, glibc 2.28), renamex_np RENAME_SWAP on macOS (10.12; APFS and HFS+). Elsewhere,
// and on a file system that refuses it, the caller falls back to two renames.
bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#elif defined(__linux__)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)a;
  (void)b;
  errno = ENOTSUP;
  return false;
#endif
}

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
  if (exchange(staged, target)) return {};
  if (const int err = errno; !exchange_unsupported(err)) return fail(std::strerror(err));
  if (::rename(target.c_str(), aside.c_str()) != 0) return fail(std::strerror(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return fail(std::strerror(err));
  }
  return {};
}

}  // namespace meridane
