#include "product/context.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "build_config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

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

Result<std::filesystem::path> usable_temp_dir(const Context& ctx) {
  if (ctx.temp_dir_is_ours) {
    if (auto made = ensure_private_dir(ctx.temp_dir); !made) {
      return fail("Dossier temporaire inutilisable: " + made.error());
    }
  }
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
