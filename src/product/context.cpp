#include "product/context.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "build_config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "product/catalogue.hpp"

namespace meridane {

std::optional<std::filesystem::path> platform_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path platform_temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    return std::filesystem::path(tmp);
  }
#if defined(__APPLE__)
  char buf[1024];
  if (std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
      n > 0 && n <= sizeof buf)
    return std::filesystem::path(buf);
#endif
  return own_temp_dir();
}

std::filesystem::path own_temp_dir(const std::filesystem::path& shared) {
  return shared / ("meridane-" + std::to_string(::geteuid()));
}

namespace {

constexpr std::string_view kTempTag = "temp_dir";

// The page shows this text: the system's own is English.
std::string reason_in_french(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "accès refusé";
    case ENOENT:
      return "dossier introuvable";
    case ENOTDIR:
      return "un élément du chemin n'est pas un dossier";
    case EROFS:
      return "volume en lecture seule";
    case ENOSPC:
    case EDQUOT:
      return "espace disque insuffisant";
    case ELOOP:
      return "trop de liens symboliques";
    case ENAMETOOLONG:
      return "chemin trop long";
    default:
      return "erreur système " + std::to_string(err);
  }
}

// A folder on the way to the cache: one that another user could write would let them swap what
// lies below it. Root's own folders are as safe as ours.
Result<void> check_own_folder(const std::filesystem::path& path, bool follow_link) {
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return fail(path_text(path) + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(path_text(path) + ": not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail(path_text(path) + ": owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(path_text(path) + ": writable by other users");
  return {};
}

// The launcher's temporary folder in the user's cache, under the home folder where only the user
// writes: nobody else can take its name first. The error is English, for the log.
Result<std::filesystem::path> cache_temp_dir(const Context& ctx) {
  if (!ctx.home_dir) return fail("no home folder");
  std::filesystem::path at = *ctx.home_dir;
  // The home folder itself may be reached through a link the system set up.
  if (auto home = check_own_folder(at, true); !home) return fail(home.error());
  for (const auto& part : std::filesystem::path(launcher_identity::kCacheFolder)) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(path_text(at) + ": " + std::strerror(errno));
    if (auto own = check_own_folder(at, false); !own) return fail(own.error());
  }
  at /= "tmp";
  if (auto made = ensure_private_dir(at); !made) return fail(made.error());
  return at;
}

}  // namespace

Result<std::filesystem::path> private_temp_dir(const Context& ctx,
                                               const std::filesystem::path& wanted) {
  auto made = ensure_private_dir(wanted);
  if (made) return wanted;
  auto cache = cache_temp_dir(ctx);
  if (cache) {
    log_line(kTempTag, made.error() + "; using " + path_text(*cache));
    return cache;
  }
  // A name nobody can have taken: mkdtemp makes it, 0700, or fails. A new one at each call, so a
  // kept part is not found again; the system's sweep of the temporary folder takes them in time.
  std::string fresh = wanted.string() + "-XXXXXX";
  if (::mkdtemp(fresh.data()) == nullptr) {
    const int err = errno;
    log_line(kTempTag, made.error() + "; " + cache.error() + "; " +
                           path_text(wanted.parent_path()) + ": " + std::strerror(err));
    return fail("Dossier temporaire inutilisable: " + path_text(wanted.parent_path()) + ": " +
                reason_in_french(err));
  }
  log_line(kTempTag, made.error() + "; " + cache.error() + "; using " + fresh);
  return std::filesystem::path(fresh);
}

Result<std::filesystem::path> usable_temp_dir(const Context& ctx) {
  if (ctx.temp_dir_is_ours) return private_temp_dir(ctx, ctx.temp_dir);
  return ctx.temp_dir;
}

Result<std::filesystem::path> platform_executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("chemin trop long");
  return std::filesystem::path(buf.c_str());
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
#endif
}

std::int64_t system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Context default_context(EventSink& events, ExitHandle& exit) {
  Context ctx;
  ctx.applications_dir = build::kApplicationsDir;
  ctx.home_dir = platform_home_dir();
  ctx.temp_dir = platform_temp_dir();
  ctx.temp_dir_is_ours = ctx.temp_dir == own_temp_dir();
  ctx.service_base = build::kServiceBase;
  ctx.http.ca_file = build::kExtraCaFile;
  ctx.lsregister_path = build::kLsregisterPath;
  ctx.executable_path = platform_executable_path();
  ctx.events = &events;
  ctx.exit = &exit;
  ctx.unix_seconds = system_unix_seconds;
  ctx.processes = &system_process_runner();
  if (auto keys = parse_update_keys(build::kUpdateKeys); keys) {
    ctx.update_keys = std::move(*keys);
  } else {
    // Configure checks the keys; should one still be unreadable, signing stays on without any
    // key, so that every manifest is refused rather than taken unsigned.
    log_line("update_keys", keys.error());
    ctx.update_keys.enabled = true;
  }
  ctx.minimum_serial = build::kMinimumSerial;
  return ctx;
}

std::int64_t unix_now(const Context& ctx) {
  return ctx.unix_seconds ? ctx.unix_seconds() : system_unix_seconds();
}

}  // namespace meridane
