#pragma once
// The verified download shared by app installation and the launcher's self-update.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "product/context.hpp"

namespace meridane {

// The install room's texts that more than one of its commands gives.
inline constexpr std::string_view kUrlNotAllowed = "URL de téléchargement non autorisée.";
// Followed by the system's text.
inline constexpr std::string_view kWriteFailed = "Écriture échouée: ";
inline constexpr std::string_view kCancelled = "Téléchargement annulé.";
inline constexpr std::string_view kCannotCreateFile = "Impossible de créer le fichier: ";
// Why a download with a promise or a deadline ended; callers that fall back read the reason.
inline constexpr std::string_view kLongerThanPromised =
    "Téléchargement refusé: le fichier dépasse la taille annoncée";
inline constexpr std::string_view kTooSlow = "Téléchargement trop lent: délai dépassé";

// True only when the text begins with the service base immediately followed by "/": a byte-wise,
// case-sensitive prefix test, with no parsing or normalisation.
bool is_allowed_download_url(std::string_view service_base, std::string_view url);

struct DownloadRequest {
  std::string app_id;  // subject of the progress events
  std::string url;
  // The archive the URL names, without per-call parameters such as a time stamp: a kept part is
  // continued only by a download of the same identity. Empty: the URL itself.
  std::string identity = "";
  std::filesystem::path target;
  std::optional<std::string> expected_sha256;  // absent: verification skipped
  std::string log_tag;                         // "install_app" or "update_launcher"
  bool log_requests = false;
  // Progress events for the page; off for the small files an update reads before its download.
  bool announce = true;
  // Bytes per step of the progress value while the size is unknown; tests shrink it.
  std::uint64_t mebibyte = std::uint64_t{1} << 20;
  // libcurl hands the body over in pieces of at most 16 KiB. A chunk ends with the piece that
  // brings it to this size, or with the first piece after `chunk_interval` since the last chunk,
  // so that a fast download sends hundreds of events a second rather than tens of thousands.
  // 0 makes every piece a chunk.
  std::size_t chunk_bytes = 256 * 1024;
  std::chrono::milliseconds chunk_interval{50};
  // The wait before asking again after a request that brought no new bytes.
  std::chrono::milliseconds retry_pause{1000};
  // What the file was promised to weigh: an answer announcing more is refused before its body,
  // and a body that goes past it is stopped at the first byte over.
  std::optional<std::uint64_t> promised_bytes = std::nullopt;
  // Where the progress bar stands when this download starts: a download that follows another in
  // the same install (the archive after a patch set) takes the bar from there to 80, never back.
  float progress_from = 0.0f;
  // The operation's own watch, when it spans several downloads, so that a stop asked between two
  // of them still counts; without it the download watches for the time it runs.
  const Cancellations::Watch* stop = nullptr;
  // When the whole download, retries included, must have ended; it fails then.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

// Where archives and their parts wait between attempts: the temporary folder itself when only
// this user can enter it (the per-user folder of macOS, the launcher's own one under /tmp), else
// the launcher's own folder inside it, made and checked like that one, or where another user took
// that name, the launcher's temporary folder in the user's cache (see private_temp_dir). A shared
// TMPDIR thus never holds an archive where someone else could plant a file or swap one for
// another after its bytes were hashed, nobody can stop an install by taking a name first, and a
// part kept there is still found by the next run.
[[nodiscard]] Result<std::filesystem::path> archive_folder(const Context& ctx);

// Which file a download wrote: what is unpacked must be that very file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Succeeds when `archive` is still the file the download wrote and hashed: the same inode, a
// regular file of this user with no other name, writable by nobody else. The error is the
// message the commands return.
[[nodiscard]] Result<void> check_downloaded_file(const std::filesystem::path& archive,
                                                 const FileIdentity& written);

// The progress value after `received` bytes, in 32-bit float: 0 to 80 over a known size,
// else 10 plus the mebibytes received modulo 60, never 70.
float download_progress(std::uint64_t received, std::uint64_t total,
                        std::uint64_t mebibyte = std::uint64_t{1} << 20);

// Streams the body into `target` while hashing it and emitting one progress event per chunk.
// On success the complete, verified archive is left at `target` for the caller. A request that
// stalls counts as cut. With an expected hash, a body cut short is asked for again from where it
// stopped, and a part left by an earlier failure is continued, whenever the server can prove it
// serves the same file; a body that cannot be continued is asked for once more from its start.
// `written`, when given, receives which file that is.
[[nodiscard]] Result<void> download_archive(const Context& ctx, const DownloadRequest& request,
                                            FileIdentity* written = nullptr);

// Why a download ended without its file, for the callers that act on it; the text of a failure
// is what the user is told.
enum class DownloadEnd { Failed, Cancelled, LongerThanPromised, TooSlow, DiskFull };

struct DownloadFailure {
  DownloadEnd end = DownloadEnd::Failed;
  std::string text;
  float progress = 0.0f;  // the last value announced
};

// download_archive, telling why it failed.
[[nodiscard]] std::expected<void, DownloadFailure> download_file(const Context& ctx,
                                                                 const DownloadRequest& request,
                                                                 FileIdentity* written = nullptr);

// Removes what a download left at `target`, the file and the record of its part, when nothing
// is to continue it.
void discard_download(const std::filesystem::path& target);

// Stops the download running for `appId` (an app id, or "launcher") within a moment; the
// download then fails and keeps what it has for the next one to continue. Once the archive is
// complete nothing is stopped. Answers null, whether or not anything was running.
[[nodiscard]] Result<Json> cancel_install(const Context& ctx, const Args& args);

}  // namespace meridane
