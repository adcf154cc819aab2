#include "install/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "core/catalogue.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "install/download.hpp"
#include "install/lock.hpp"
#include "install/progress.hpp"
#include "install/unpack.hpp"

namespace meridane {
namespace {

constexpr std::string_view kTag = "update_launcher";

// The Linux build stands in for macOS and runs the same procedure; other targets have none.
#if defined(__APPLE__) || defined(__linux__)
constexpr bool kSelfUpdateSupported = true;
#else
constexpr bool kSelfUpdateSupported = false;
#endif

std::string quoted_for_script(const std::filesystem::path& path) {
  std::string out;
  for (char c : path.native()) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The parent of a path, or nothing at the root or for an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// The running bundle: the executable sits in its Contents/MacOS folder.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
  std::optional<std::filesystem::path> p = executable;
  for (int i = 0; i < 3 && p; ++i) p = parent_of(*p);
  if (!p || !lossy_utf8(p->filename().native()).ends_with(".app")) return std::nullopt;
  return p;
}

std::string with_time_stamp(const std::string& url, std::int64_t seconds) {
  const bool has_query = url.find('?') != std::string::npos;
  return url + (has_query ? "&t=" : "?t=") + std::to_string(std::max<std::int64_t>(seconds, 0));
}


}  // namespace

std::string update_script_text(const std::filesystem::path& bundle,
                               const std::filesystem::path& new_bundle,
                               const std::filesystem::path& extraction) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "sleep 5\n";
  s += "OLD_APP=\"" + quoted_for_script(bundle) + "\"\n";
  s += "NEW_APP=\"" + quoted_for_script(new_bundle) + "\"\n";
  s += "BACKUP=\"" + std::string(kUpdateBackupPath) + "\"\n";
  s += "rm -rf \"$BACKUP\"\n";
  s += "cp -R \"$OLD_APP\" \"$BACKUP\"\n";
  s += "rm -rf \"$OLD_APP\"\n";
  s += "mv \"$NEW_APP\" \"$OLD_APP\"\n";
  s += "if [ ! -f \"$OLD_APP/Contents/MacOS/meridane-launcher\" ]; then\n";
  s += "    rm -rf \"$OLD_APP\"\n";
  s += "    mv \"$BACKUP\" \"$OLD_APP\"\n";
  s += "    echo \"FAIL: restored backup\" >> " + std::string(kUpdateLogPath) + "\n";
  s += "fi\n";
  s += "open \"$OLD_APP\"\n";
  s += "rm -rf \"$BACKUP\"\n";
  s += "rm -rf \"" + quoted_for_script(extraction) + "\"\n";
  s += "rm -f \"$0\"\n";
  return s;
}

Result<void> write_update_script(const std::filesystem::path& path, std::string_view text) {
  // The folder is shared with every user: whatever sits at the path is removed as itself (a link
  // is never followed), and the sticky bit refuses when the entry is someone else's.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (auto removed = remove_tree(path); !removed) return fail(removed.error());
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(errno_text(errno));
    }
  }
  // Exclusive: if anything reappeared in between, this fails instead of writing through it.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
  if (fd < 0) return fail(errno_text(errno));
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    ::unlink(path.c_str());
    return written;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(errno_text(err));
  }
  return {};
}

Result<Json> update_launcher(const Context& ctx, const Args& args) {
  if (!kSelfUpdateSupported) return fail("Update Windows non supporté sur cette plateforme");
  const std::string& url = args.required("url");
  const std::string& expected_sha256 = args.required("expectedSha256");

  // The rule applies to the URL as given, before the time stamp is added.
  if (!is_allowed_download_url(ctx.service_base, url)) {
    return fail("URL de téléchargement non autorisée.");
  }
  if (!ctx.executable_path) {
    return fail("Impossible de résoudre le chemin de l'exécutable: " + ctx.executable_path.error());
  }
  const auto bundle = bundle_of(*ctx.executable_path);
  if (!bundle) return fail("Impossible de résoudre le chemin du bundle .app");
  log_line(kTag, "Current app path: " + path_text(*bundle));

  auto temp_dir = usable_temp_dir(ctx);
  if (!temp_dir) return fail(temp_dir.error());
  const auto archive = *temp_dir / "launcher-update.zip";
  const auto extraction = *temp_dir / "launcher-update";
  // One update at a time: the archive and the extraction folder have fixed names.
  auto lock = OperationLock::take(*temp_dir / "launcher-update.lock");
  if (!lock) {
    if (lock.error().busy) return fail("Une mise à jour du lanceur est déjà en cours.");
    return fail("Impossible de créer le fichier: " + lock.error().text);
  }
  // A fresh query on every attempt, so that no cache on the way answers with an older archive.
  const std::string request_url = with_time_stamp(url, unix_now(ctx));
  DownloadRequest request;
  request.app_id = kLauncherKey;
  request.url = request_url;
  request.identity = url;  // the time stamp changes at every call; the archive does not
  request.target = archive;
  request.expected_sha256 = expected_sha256;
  request.log_tag = kTag;
  request.log_requests = false;
  auto downloaded = download_archive(ctx, request);
  if (!downloaded) return fail(downloaded.error());

  if (auto sent = emit_progress(ctx, kLauncherKey, "Extraction...", 80.0f); !sent) {
    return fail(sent.error());
  }
  // A leftover of an earlier attempt goes first; a link there is removed, never followed. What
  // cannot be removed is not ours to unpack into, nor to take a bundle from.
  if (entry_exists(extraction)) {
    if (auto removed = remove_tree(extraction); !removed) {
      return fail("Impossible de créer le dossier d'extraction: " + removed.error());
    }
  }
  {
    std::error_code ignored;
    std::filesystem::create_directories(extraction.parent_path(), ignored);
    // Exclusive: anything that reappeared in between makes this fail.
    if (::mkdir(extraction.c_str(), 0700) != 0) {
      return fail("Impossible de créer le dossier d'extraction: " + errno_text(errno));
    }
  }
  if (auto unzipped = unzip_into(ctx, archive, extraction); !unzipped) {
    if (!unzipped.error().started)
      return fail("Impossible d'exécuter unzip: " + unzipped.error().text);
    return fail("Extraction échouée: " + unzipped.error().text);
  }
  (void)ctx.processes->run({"xattr", {"-cr", extraction.string()}});
  {
    std::error_code ignored;
    std::filesystem::remove(archive, ignored);
  }
  if (auto sent = emit_progress(ctx, kLauncherKey, "Finalisation...", 90.0f); !sent) {
    return fail(sent.error());
  }

  const auto new_bundle =
      find_bundle(extraction, [](std::string_view name) { return name.ends_with(".app"); });
  if (!new_bundle) return fail("Aucun .app trouvé dans l'archive de mise à jour");

  const std::filesystem::path script(kUpdateScriptPath);
  if (auto written =
          write_update_script(script, update_script_text(*bundle, *new_bundle, extraction));
      !written) {
    return fail("Impossible d'écrire le script de mise à jour: " + written.error());
  }
  // Only whether chmod could start matters: bash is handed the script as an argument anyway.
  auto chmod = ctx.processes->run({"chmod", {"+x", script.string()}});
  if (!chmod) return fail("chmod failed: " + chmod.error());

  if (auto sent = emit_progress(ctx, kLauncherKey, "restarting", 100.0f); !sent) {
    return fail(sent.error());
  }
  // Gives the page time to show the last event. Only this command's worker waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto started = ctx.processes->spawn_detached(
      {"bash", {script.string()}, Stdio::Null, Stdio::Null, Stdio::Null});
  if (!started) return fail("Impossible de lancer le script de mise à jour: " + started.error());

  if (ctx.exit != nullptr) ctx.exit->request_exit(0);
  return Json(nullptr);
}

}  // namespace meridane
