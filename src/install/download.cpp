#include "install/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "install/progress.hpp"
#include "install/resume.hpp"
#include "product/catalogue.hpp"

namespace meridane {
namespace {

constexpr std::string_view kInterrupted = "Téléchargement interrompu: ";
constexpr std::string_view kNotAContinuation = "réponse qui ne continue pas le fichier";

// An error page goes into a dialog and a log line: only its start is read, and shown.
constexpr std::size_t kErrorPageBytes = 4096;
constexpr std::size_t kErrorPageChars = 512;

// An inode number is reused as soon as its file is gone: the size and the times of the last
// change tell a later file at the same number from the one written.
FileIdentity identity_of(const struct stat& st) {
#if defined(__APPLE__)
  const timespec modified = st.st_mtimespec, changed = st.st_ctimespec;
#else
  const timespec modified = st.st_mtim, changed = st.st_ctim;
#endif
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec,
                      static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec};
}

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A new file, private to the user. A file already at the name goes as itself, so that no other
  // name of some other file is written through and nothing of it is reused; a link there is
  // refused, never followed, and a device (only the folder's owner could put one there) is
  // written as before.
  [[nodiscard]] Result<void> create(const std::filesystem::path& path) {
    struct stat st {};
    const bool file = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (file && ::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
    const int fresh = file ? O_EXCL : O_TRUNC;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | fresh | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(errno_text(errno));
    return {};
  }

  std::optional<FileIdentity> identity() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return identity_of(st);
  }

  void adopt(int fd) { fd_ = fd; }

  bool is_open() const { return fd_ >= 0; }

  // A regular file, as opposed to a device that was already at the name.
  bool is_regular() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }

  [[nodiscard]] Result<void> write_all(std::span<const char> bytes) {
    return meridane::write_all(fd_, std::string_view(bytes.data(), bytes.size()));
  }

  [[nodiscard]] Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// The first `chars` code points of valid UTF-8 text, with "…" when anything was left out.
std::string text_start(std::string text, std::size_t chars, bool already_cut) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) {
      text.resize(i);
      already_cut = true;
      break;
    }
  }
  if (already_cut) text += "…";
  return text;
}

// "1,5 Go", "120 Mo", "3 Ko": a size as the user reads it.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKio = 1024, kMio = kKio * 1024, kGio = kMio * 1024;
  if (bytes >= kGio) {
    std::uint64_t whole = bytes / kGio;
    std::uint64_t tenth = ((bytes % kGio) * 10 + kGio / 2) / kGio;
    if (tenth == 10) {
      ++whole;
      tenth = 0;
    }
    return std::to_string(whole) + "," + std::to_string(tenth) + " Go";
  }
  if (bytes >= kMio) return std::to_string((bytes + kMio / 2) / kMio) + " Mo";
  return std::to_string((bytes + kKio - 1) / kKio) + " Ko";
}

// Refuses a download announced larger than the free space where `target` goes, before any of its
// body is awaited. The space of an earlier file of that name counts as free, since the download
// replaces it. A folder whose free space cannot be read lets the download go on.
[[nodiscard]] Result<void> check_free_space(const std::filesystem::path& target,
                                            std::uint64_t announced) {
  const std::filesystem::path folder = target.parent_path();
  struct statvfs fs {};
  if (announced == 0 || ::statvfs(folder.c_str(), &fs) != 0) return {};
  std::uint64_t available = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec))) {
    const auto earlier = std::filesystem::file_size(target, ec);
    if (!ec) available += earlier;
  }
  if (announced <= available) return {};
  return fail("Espace disque insuffisant: le téléchargement fait " + size_text(announced) +
              ", il ne reste que " + size_text(available) + " dans " + path_text(folder));
}

// What arrives after the head: an archive streamed to disk, or an error page kept as text.
struct Transfer {
  Transfer(const Context& c, const DownloadRequest& r, const Cancellations::Watch& s)
      : ctx(c), request(r), stop(s) {}

  const Context& ctx;
  const DownloadRequest& request;
  const Cancellations::Watch& stop;
  bool failed_status = false;
  http::Response head;
  std::string error_body;
  bool error_page_cut = false;
  File file;
  Sha256 digest;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  // Set while the server vouches for the file, so that the body can be asked for from any byte.
  std::optional<PartRecord> part;
  bool ranged = false;   // the next request asks for the bytes from `received` on
  bool kept = false;     // the file holds a part left by an earlier download, not yet continued
  bool refused = false;  // the answer to a ranged request does not continue the file
  bool restart = false;  // the kept part was dropped: ask again for the whole archive
  bool disk_full = false;
  // Why the download ended, when it was for a reason a caller acts on.
  DownloadEnd end = DownloadEnd::Failed;
  float progress = request.progress_from;  // the last value announced
  std::uint64_t brought = 0;  // body bytes of the current request, whatever became of them

  const std::string& identity() const {
    return request.identity.empty() ? request.url : request.identity;
  }

  std::vector<http::Header> request_headers() const {
    if (!ranged || !part) return {};
    return continuation_headers(received, part->validator);
  }

  // A part kept by an earlier failed download of the same archive is read back into the digest,
  // so that the hash still covers the whole file, and is continued from its end.
  void take_kept_part() {
    if (!request.expected_sha256) return;
    const auto record = read_part_record(request.target);
    if (!record || record->identity != identity() ||
        record->expected_sha256 != *request.expected_sha256 ||
        (request.promised_bytes && record->total > *request.promised_bytes))
      return;
    int fd = -1;
    const auto size = open_kept_part(request.target, fd, [this](std::span<const char> b) {
      digest.update({b.data(), b.size()});
    });
    if (!size || *size == 0 || *size >= record->total) {
      if (fd >= 0) ::close(fd);
      digest = Sha256();
      return;
    }
    file.adopt(fd);
    received = *size;
    total = record->total;
    part = record;
    ranged = kept = true;
    log_line(request.log_tag, "Resuming from byte " + std::to_string(received));
  }

  [[nodiscard]] Result<void> on_response(const http::Response& response) {
    head = response;
    if (request.log_requests)
      log_line(request.log_tag, "HTTP status: " + http::status_text(response.status));
    if (ranged) {
      if (continues_part(response, received, part->total)) {
        if (!kept) return {};
        kept = false;
        return announce();  // the kept part counts at once
      }
      const bool was_kept = std::exchange(kept, false);
      ranged = false;
      // A 200 to If-Range is the server's way of saying that its file is not the one the part
      // came from (another edge of a CDN may well tag the same bytes differently): its body is
      // the whole archive, and the digest decides whether it is the right one.
      if (response.status == 200) {
        log_line(request.log_tag, "Starting over: the server sent the whole archive");
        discard_part();
      } else if (!was_kept) {
        refused = true;
        return fail(std::string(kNotAContinuation));
      } else if (response.is_success() || response.status == 416) {
        // Whatever else the server answers, the kept part is not continued in this download. An
        // error status is reported as usual and leaves the part for a later attempt.
        log_line(request.log_tag, "Starting over: the answer does not continue the kept part");
        discard_part();
        restart = true;
        return fail(std::string(kNotAContinuation));
      }
    }
    if (!response.is_success()) {
      failed_status = true;
      return {};
    }
    total = response.content_length().value_or(0);
    if (request.promised_bytes && total > *request.promised_bytes) return longer_than_promised();
    if (auto room = check_free_space(request.target, total); !room) return room;
    remove_part_record(request.target);
    if (auto created = file.create(request.target); !created)
      return fail(std::string(kCannotCreateFile) + created.error());
    part = resumable(response);
    if (part) {
      if (auto kept_record = write_part_record(request.target, *part); !kept_record)
        log_line(request.log_tag, "Warning: no record of the part kept: " + kept_record.error());
    }
    return {};
  }

  // Every piece is written and hashed at once, while it is still in the CPU's cache; only the
  // announcement waits until the piece completes a chunk.
  [[nodiscard]] Result<void> on_chunk(std::span<const char> piece) {
    if (auto going = keep_going(); !going) return going;
    brought += piece.size();
    if (failed_status) {
      const std::size_t room = kErrorPageBytes - error_body.size();
      error_body.append(piece.data(), std::min(room, piece.size()));
      if (piece.size() <= room) return {};
      error_page_cut = true;
      return fail("page d'erreur tronquée");  // stops the exchange; the start is enough
    }
    if (request.promised_bytes && piece.size() > *request.promised_bytes - received)
      return longer_than_promised();
    if (auto written = file.write_all(piece); !written) {
      if (written.error() != std::strerror(ENOSPC))
        return fail(std::string(kWriteFailed) + written.error());
      disk_full = true;
      end = DownloadEnd::DiskFull;
      return fail("Espace disque insuffisant: il ne reste plus de place dans " +
                  path_text(request.target.parent_path()));
    }
    digest.update({piece.data(), piece.size()});
    received += piece.size();
    if (received - announced >= request.chunk_bytes ||
        std::chrono::steady_clock::now() - last_announced >= request.chunk_interval)
      return announce();
    return {};
  }

  // What a full disk leaves: a part that a later download can continue, or nothing at all, so
  // that the space is free again.
  void after_full_disk() {
    if (part || !file.is_regular()) return;
    (void)file.close();  // the file goes anyway
    std::error_code ignored;
    std::filesystem::remove(request.target, ignored);
  }

  // A stop asked by the user ends the exchange where it is. What was written stays, with its
  // record, for the next download to continue.
  [[nodiscard]] Result<void> keep_going() {
    if (request.deadline && std::chrono::steady_clock::now() >= *request.deadline) {
      if (end != DownloadEnd::TooSlow) {
        end = DownloadEnd::TooSlow;
        log_line(request.log_tag, "Out of time at byte " + std::to_string(received));
      }
      return fail(std::string(kTooSlow));
    }
    if (!stop.requested()) return {};
    if (end != DownloadEnd::Cancelled) {
      end = DownloadEnd::Cancelled;
      log_line(request.log_tag, "Cancelled at byte " + std::to_string(received));
    }
    return fail(std::string(kCancelled));
  }

  // Forgets what a request that cannot be continued brought, so that the next one starts the
  // file again from its first byte (the file stays until that one's answer truncates it).
  void start_over() {
    (void)file.close();
    ranged = kept = false;
    received = announced = total = 0;
    digest = Sha256();
  }

  // The chunk still open when the body ends.
  [[nodiscard]] Result<void> finish() { return received > announced ? announce() : Result<void>{}; }

 private:
  // Without an expected hash nothing would prove that joined pieces make the archive.
  std::optional<PartRecord> resumable(const http::Response& response) const {
    if (!request.expected_sha256 || response.status != 200 || total == 0 ||
        !accepts_byte_ranges(response))
      return std::nullopt;
    const auto validator = validator_of(response);
    if (!validator) return std::nullopt;
    return PartRecord{identity(), *request.expected_sha256, *validator, total};
  }

  void discard_part() {
    (void)file.close();
    std::error_code ignored;
    std::filesystem::remove(request.target, ignored);
    remove_part_record(request.target);
    part.reset();
    received = announced = 0;
    digest = Sha256();
  }

  [[nodiscard]] Result<void> announce() {
    announced = received;
    last_announced = std::chrono::steady_clock::now();
    if (!request.announce) return {};
    const float from = request.progress_from;
    const float own = download_progress(received, total, request.mebibyte);
    progress = from == 0.0f ? own : from + own * (80.0f - from) / 80.0f;
    return emit_progress(ctx, request.app_id, stage_words::kDownloading, progress);
  }

  [[nodiscard]] Result<void> longer_than_promised() {
    end = DownloadEnd::LongerThanPromised;
    log_line(request.log_tag,
             "Refused: past the promised " + std::to_string(*request.promised_bytes) + " bytes");
    return fail(std::string(kLongerThanPromised) + " (" + std::to_string(*request.promised_bytes) +
                " octets)");
  }

  std::uint64_t announced = 0;
  std::chrono::steady_clock::time_point last_announced = std::chrono::steady_clock::now();
};

}  // namespace

Result<Json> cancel_install(const Context& ctx, const Args& args) {
  const std::string& id = args.required("appId");
  if (id != "launcher") {
    if (auto known = get_app_folder_name(id); !known) return fail(known.error());
  }
  const bool running = ctx.cancellations && ctx.cancellations->request(id);
  log_line("cancel_install", running ? "Stop asked for " + id : "No download running for " + id);
  return Json(nullptr);
}

void discard_download(const std::filesystem::path& target) {
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  remove_part_record(target);
}

bool is_allowed_download_url(std::string_view service_base, std::string_view url) {
  return url.size() > service_base.size() && url.starts_with(service_base) &&
         url[service_base.size()] == '/';
}

Result<std::filesystem::path> archive_folder(const Context& ctx) {
  auto temp = usable_temp_dir(ctx);
  if (!temp) return temp;
  if (is_private_dir(*temp)) return temp;
  return private_temp_dir(ctx, own_temp_dir(*temp));
}

Result<void> check_downloaded_file(const std::filesystem::path& archive,
                                   const FileIdentity& written) {
  struct stat st {};
  const bool same = ::lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_uid == ::geteuid() && st.st_nlink == 1 &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && identity_of(st) == written;
  if (same) return {};
  return fail("Installation interrompue: l'archive a été modifiée après sa vérification.");
}

float download_progress(std::uint64_t received, std::uint64_t total, std::uint64_t mebibyte) {
  const float got = static_cast<float>(received);
  if (total > 0) return got / static_cast<float>(total) * 80.0f;
  const float steps = got / static_cast<float>(mebibyte);
  return std::min(std::fmod(steps, 60.0f) + 10.0f, 70.0f);
}

namespace {

// The pause between two requests, cut short by the download's own deadline.
void pause_before_retry(const DownloadRequest& request) {
  auto pause = std::chrono::steady_clock::duration(request.retry_pause);
  if (request.deadline)
    pause = std::min(pause, std::max(*request.deadline - std::chrono::steady_clock::now(),
                                     std::chrono::steady_clock::duration::zero()));
  std::this_thread::sleep_for(pause);
}

// Each request has its own deadline, and a stalled one counts as cut. A body cut short is asked
// for again from where it stopped, as long as the server keeps vouching for the same file and
// the requests keep bringing enough to be worth the wait; one that cannot be continued is asked
// for once more from its start. Ends when the body is complete or an error page is held.
[[nodiscard]] Result<void> run_requests(http::Client& client, Transfer& transfer,
                                        const DownloadRequest& request) {
  const http::BodyHandlers handlers{
      .on_response = [&](const http::Response& r) { return transfer.on_response(r); },
      .on_chunk = [&](std::span<const char> c) { return transfer.on_chunk(c); },
      .keep_going = [&] { return transfer.keep_going(); },
  };
  std::string cut;  // the transport's text for the last cut
  bool started_over = false;
  for (int fruitless = 0;;) {
    transfer.brought = 0;
    auto exchange = client.send(
        {.method = http::Method::Get, .url = request.url, .headers = transfer.request_headers()},
        handlers);
    if (exchange) return {};
    const http::Failure& failure = exchange.error();
    if (std::exchange(transfer.restart, false)) continue;
    if (failure.at == http::FailedAt::Handler) {
      if (transfer.failed_status) return {};  // the error page reached its cap
      if (transfer.disk_full) transfer.after_full_disk();
      return fail(transfer.refused ? std::string(kInterrupted) + cut : failure.text);
    }
    if (failure.at == http::FailedAt::Send && cut.empty()) {
      log_line(request.log_tag, "FAIL: send request: " + failure.text);
      return fail("Téléchargement échoué: " + failure.text);
    }
    if (failure.at == http::FailedAt::Body && transfer.failed_status) {
      transfer.error_body.clear();  // an error page that cannot be read is shown empty
      return {};
    }
    cut = failure.text;
    fruitless = transfer.brought >= kFruitfulRequestBytes ? 0 : fruitless + 1;
    const bool continued = transfer.part.has_value();
    if (fruitless >= kMaxFruitlessRequests || (!continued && started_over))
      return fail(std::string(kInterrupted) + cut);
    if (fruitless > 0) pause_before_retry(request);
    if (auto going = transfer.keep_going(); !going) return going;
    if (continued) {
      transfer.ranged = true;
      log_line(request.log_tag, "Continuing from byte " + std::to_string(transfer.received));
    } else {
      started_over = true;
      log_line(request.log_tag, "Starting over: the archive cannot be continued from byte " +
                                    std::to_string(transfer.received));
      transfer.start_over();
    }
  }
}

std::string error_page_failure(const Transfer& transfer, const DownloadRequest& request) {
  const std::string status = http::status_text(transfer.head.status);
  const std::string body =
      text_start(http::decode_text(transfer.error_body, transfer.head.header("content-type")),
                 kErrorPageChars, transfer.error_page_cut);
  if (request.log_requests) log_line(request.log_tag, "FAIL: HTTP " + status + " — body: " + body);
  return "Téléchargement échoué (HTTP " + status + ") — " + body;
}

// Closes the complete file and checks its digest; a file whose digest differs goes.
[[nodiscard]] Result<void> finish_file(Transfer& transfer, const DownloadRequest& request,
                                       FileIdentity* written) {
  if (auto last = transfer.finish(); !last) return last;
  // Taken from the open file: the identity of what was written, whatever the name holds later.
  const std::optional<FileIdentity> identity = transfer.file.identity();
  if (written != nullptr && !identity) return fail(std::string(kWriteFailed) + errno_text(errno));
  if (auto closed = transfer.file.close(); !closed)
    return fail(std::string(kWriteFailed) + closed.error());
  // The whole file, kept part included: what the target now holds and the digest covers.
  log_line(request.log_tag, "Download complete: " + std::to_string(transfer.received) + " bytes");
  remove_part_record(request.target);
  if (written != nullptr) *written = *identity;

  if (!request.expected_sha256) {
    log_line(request.log_tag, "SHA-256 check skipped (no expected hash)");
    return {};
  }
  const std::string computed = transfer.digest.hex();
  if (computed.empty()) return fail(std::string(kWriteFailed) + "SHA-256 indisponible");
  const std::string& expected = *request.expected_sha256;
  log_line(request.log_tag, "SHA-256 computed: " + computed);
  log_line(request.log_tag, "SHA-256 expected: " + expected);
  if (computed != expected) {
    std::error_code ignored;
    std::filesystem::remove(request.target, ignored);
    remove_part_record(request.target);
    return fail("SHA-256 invalide.\nAttendu: " + expected + "\nObtenu:  " + computed);
  }
  return {};
}

}  // namespace

std::expected<void, DownloadFailure> download_file(const Context& ctx,
                                                   const DownloadRequest& request,
                                                   FileIdentity* written) {
  float progress = request.progress_from;
  const auto failed = [&progress](std::string text, DownloadEnd end = DownloadEnd::Failed) {
    return std::unexpected(DownloadFailure{end, std::move(text), progress});
  };
  // Watched from before the first event: the page offers the stop as soon as it sees one.
  std::optional<Cancellations::Watch> own;
  if (request.stop == nullptr && ctx.cancellations)
    own.emplace(Cancellations::watch(ctx.cancellations, request.app_id));
  static const Cancellations::Watch kNoWatch;
  const Cancellations::Watch& stop = request.stop ? *request.stop : own ? *own : kNoWatch;
  if (request.announce) {
    if (auto sent = emit_progress(ctx, request.app_id, stage_words::kDownloading, progress); !sent)
      return failed(sent.error());
  }

  auto timeout = ctx.http.download_timeout;
  if (request.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *request.deadline - std::chrono::steady_clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds{1}, timeout);
  }
  auto client = http::Client::create({.total_timeout = timeout,
                                      .connect_timeout = ctx.http.connect_timeout,
                                      .stall_speed = ctx.http.download_stall_speed,
                                      .stall_time = ctx.http.download_stall_time,
                                      .extra_ca_file = ctx.http.ca_file});
  if (!client) return failed(std::string(http::kClientError) + client.error());

  if (request.log_requests) log_line(request.log_tag, "Downloading from: " + request.url);
  Transfer transfer(ctx, request, stop);
  transfer.take_kept_part();
  const auto ran = run_requests(*client, transfer, request);
  progress = transfer.progress;
  if (!ran) return failed(ran.error(), transfer.end);
  if (transfer.failed_status) return failed(error_page_failure(transfer, request));
  auto finished = finish_file(transfer, request, written);
  progress = transfer.progress;  // the last chunk is announced as the file is finished
  if (!finished) return failed(finished.error());
  return {};
}

Result<void> download_archive(const Context& ctx, const DownloadRequest& request,
                              FileIdentity* written) {
  auto downloaded = download_file(ctx, request, written);
  if (!downloaded) return fail(std::move(downloaded.error().text));
  return {};
}

}  // namespace meridane
