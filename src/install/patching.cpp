#include "install/patching.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "install/progress.hpp"
#include "product/apply_patch.hpp"
#include "product/delta_index.hpp"
#include "product/feed.hpp"
#include "product/manifest.hpp"

namespace meridane {
namespace {

// An index the manifest gives no size for may weigh this much at most: an honest one names a
// few files in well under a kilobyte.
constexpr std::uint64_t kIndexBytesWithoutPromise = 64 * 1024;

// The index as the manifest names it, and the version it must lead to.
struct Indexed {
  DescribedFile file;
  std::string version;
};

std::unexpected<PatchFailure> no(std::string why) {
  return std::unexpected(PatchFailure{std::move(why), false, 0.0f});
}

// How long the whole attempt may take: a floor, plus the time every byte promised so far takes
// at a low speed. A server that trickles gets the patch set abandoned for the full archive,
// rather than holding the app for weeks.
class Budget {
 public:
  explicit Budget(const HttpSettings& http)
      : start_(std::chrono::steady_clock::now()),
        floor_(http.patch_time_floor),
        speed_(std::max<std::uint32_t>(http.patch_min_speed, 1)) {}

  void promise(std::uint64_t bytes) { promised_ += std::min(bytes, kMostBytes - promised_); }

  std::chrono::steady_clock::time_point deadline() const {
    return start_ + floor_ + std::chrono::seconds(promised_ / speed_);
  }

 private:
  // Keeps the sum, and the time point made from it, from overflowing whatever an index states.
  static constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 50;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds floor_;
  std::uint64_t speed_;
  std::uint64_t promised_ = 0;
};

// The delta index the manifest names for this archive, or why there is none to use.
[[nodiscard]] std::expected<Indexed, PatchFailure> indexed_by_manifest(
    const Context& ctx, const PatchRequest& request) {
  const auto recent = ctx.verified_manifests->recent(unix_now(ctx));
  if (!recent) return no("no manifest read in the last minutes");
  const auto versions = parse_remote_versions(recent->text);
  if (!versions) return no("the manifest cannot be read");
  // Only the very archive the install was asked for: the patch set leads to its version.
  if (!lists_archive(*versions, ctx.service_base, request.app_id, request.url,
                     request.expected_sha256))
    return no("the manifest does not list this archive");
  const RemoteVersionInfo& entry = **find_app_entry(*versions, request.app_id);
  if (!entry.delta_url_mac || !entry.sha256_delta_mac) return no("the manifest lists no patch set");
  return Indexed{{*entry.delta_url_mac, entry.size_delta_mac.value_or(kIndexBytesWithoutPromise),
                  *entry.sha256_delta_mac},
                 entry.version};
}

DownloadRequest download_of(const PatchRequest& request, const DescribedFile& what,
                            std::filesystem::path target, const Budget& budget) {
  DownloadRequest download;
  download.app_id = request.app_id;
  download.url = what.url;
  download.target = std::move(target);
  download.expected_sha256 = what.sha256;
  download.log_tag = request.log_tag;
  download.promised_bytes = what.size;
  download.stop = request.stop;
  download.deadline = budget.deadline();
  return download;
}

// Downloads a small file the index or the manifest vouches for, without progress events, and
// reads it. Nothing of it stays behind, whatever the outcome: a part of it is worth nothing once
// this attempt has given up.
[[nodiscard]] std::expected<std::string, PatchFailure> fetch_text(const Context& ctx,
                                                                  const PatchRequest& request,
                                                                  const DescribedFile& what,
                                                                  const std::string& name,
                                                                  const Budget& budget) {
  if (!is_allowed_download_url(ctx.service_base, what.url))
    return no(name + ": not a URL of the service");
  DownloadRequest download =
      download_of(request, what, request.archives / (request.app_id + "." + name), budget);
  download.announce = false;
  FileIdentity written;
  auto fetched = download_file(ctx, download, &written);
  Result<std::string> text = fail("");
  if (fetched) {
    if (auto same = check_downloaded_file(download.target, written); !same)
      text = fail(same.error());
    else
      text = read_whole_file(download.target);
  }
  discard_download(download.target);
  if (!fetched) {
    const DownloadFailure& failure = fetched.error();
    return std::unexpected(
        PatchFailure{name + ": " + failure.text, failure.end == DownloadEnd::Cancelled, 0.0f});
  }
  if (!text) return no(name + ": " + text.error());
  return std::move(*text);
}

// From an index that leads to the version asked for: its list, and the patch set from the
// installed version.
struct Chosen {
  DescribedFile new_list;
  IndexedPatch patch;
};

[[nodiscard]] std::expected<Chosen, PatchFailure> choose(const std::string& index_text,
                                                         const Indexed& indexed,
                                                         const std::string& from) {
  auto index = parse_delta_index(index_text);
  if (!index) return no("the delta index is refused: " + index.error());
  if (index->to != indexed.version)
    return no("the delta index leads to " + index->to + ", not " + indexed.version);
  const IndexedPatch* patch = index->from(from);
  if (patch == nullptr) return no("no patch set from the installed version " + from);
  return Chosen{index->files, *patch};
}

[[nodiscard]] std::expected<FileList, PatchFailure> fetch_list(const Context& ctx,
                                                               const PatchRequest& request,
                                                               const DescribedFile& what,
                                                               const std::string& name,
                                                               const Budget& budget) {
  auto text = fetch_text(ctx, request, what, name, budget);
  if (!text) return std::unexpected(text.error());
  auto list = parse_file_list_bytes(*text);
  if (!list) return no(name + ": " + list.error());
  return std::move(*list);
}

}  // namespace

std::expected<FetchedPatch, PatchFailure> fetch_patch(const Context& ctx,
                                                      const PatchRequest& request) {
  auto indexed = indexed_by_manifest(ctx, request);
  if (!indexed) return std::unexpected(indexed.error());
  // The version the installed copy was put in place with; a copy without one is not known enough.
  const auto installed = read_whole_file(request.bundle / kVersionMarker);
  if (!installed || installed->empty()) return no("the installed copy has no version marker");
  // Heard from the first request on, with the stop offered: the files that describe a patch set
  // come before any download the page would otherwise see.
  if (auto sent = emit_progress(ctx, request.app_id, stage_words::kPreparing, 0.0f); !sent)
    return no(sent.error());
  Budget budget(ctx.http);
  budget.promise(indexed->file.size);
  auto index_text = fetch_text(ctx, request, indexed->file, "delta.json", budget);
  if (!index_text) return std::unexpected(index_text.error());
  auto chosen = choose(*index_text, *indexed, *installed);
  if (!chosen) return std::unexpected(chosen.error());
  const IndexedPatch& patch = chosen->patch;
  budget.promise(patch.files.size);
  budget.promise(chosen->new_list.size);
  budget.promise(patch.patch.size);
  auto old_list = fetch_list(ctx, request, patch.files, "old-files.json", budget);
  if (!old_list) return std::unexpected(old_list.error());
  auto new_list = fetch_list(ctx, request, chosen->new_list, "new-files.json", budget);
  if (!new_list) return std::unexpected(new_list.error());
  if (!is_allowed_download_url(ctx.service_base, patch.patch.url))
    return no("the patch set is not at a URL of the service");

  DownloadRequest download =
      download_of(request, patch.patch, request.archives / (request.app_id + ".patch"), budget);
  download.log_requests = true;
  FetchedPatch fetched{std::move(*old_list), std::move(*new_list), download.target, {}};
  if (auto got = download_file(ctx, download, &fetched.written); !got) {
    discard_download(download.target);
    return std::unexpected(PatchFailure{"patch set: " + got.error().text,
                                        got.error().end == DownloadEnd::Cancelled,
                                        got.error().progress});
  }
  return fetched;
}

std::expected<std::filesystem::path, PatchFailure> apply_patch(const PatchRequest& request,
                                                               const FetchedPatch& patch,
                                                               const BundleStage& stage) {
  // The patch set is read by its name: it must still be the file whose bytes were hashed.
  if (auto same = check_downloaded_file(patch.patch_set, patch.written); !same)
    return no("patch set: " + same.error());
  // The installed copy as the install left it: writable by its owner and no one else, and its
  // version marker beside what the archive brought.
  const InstalledCopy copy{
      .mode = [](EntryKind kind,
                 std::uint32_t listed) { return prepared_mode(listed, kind == EntryKind::Folder); },
      .added = {std::string(kVersionMarker)},
  };
  const auto staged = stage.path() / request.folder;
  auto applied = apply_patch_set(request.bundle, patch.old_list, patch.patch_set, patch.new_list,
                                 staged, copy);
  discard_download(patch.patch_set);
  if (!applied) return no(applied.error());
  return staged;
}

}  // namespace meridane
