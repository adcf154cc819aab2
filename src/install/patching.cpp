#include "install/patching.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "install/progress.hpp"
#include "product/apply_patch.hpp"
#include "product/feed.hpp"
#include "product/manifest.hpp"

namespace meridane {
namespace {

// An index the manifest gives no size for may weigh this much at most: an honest one names a
// few files in well under a kilobyte.
constexpr std::uint64_t kIndexBytesWithoutPromise = 64 * 1024;

// What a file of the update is described with: where it is, its digest, and what it weighs.
struct Described {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

std::unexpected<PatchFailure> no(std::string why) {
  return std::unexpected(PatchFailure{std::move(why), false});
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

  void promise(std::uint64_t bytes) { promised_ += std::min(bytes, kYearOfBytes - promised_); }

  std::chrono::steady_clock::time_point deadline() const {
    return start_ + floor_ + std::chrono::seconds(promised_ / speed_);
  }

 private:
  static constexpr std::uint64_t kYearOfBytes = std::uint64_t{1} << 50;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds floor_;
  std::uint64_t speed_;
  std::uint64_t promised_ = 0;
};

// The delta index the manifest names for this archive, or why there is none to use.
[[nodiscard]] std::expected<Described, PatchFailure> indexed_by_manifest(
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
  return Described{*entry.delta_url_mac, *entry.sha256_delta_mac,
                   entry.size_delta_mac.value_or(kIndexBytesWithoutPromise)};
}

DownloadRequest download_of(const PatchRequest& request, const Described& what,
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
                                                                  const Described& what,
                                                                  const std::string& name,
                                                                  const Budget& budget) {
  if (!is_allowed_download_url(ctx.service_base, what.url))
    return no(name + ": not a URL of the service");
  DownloadRequest download =
      download_of(request, what, request.archives / (request.app_id + "." + name), budget);
  download.announce = false;
  FileIdentity written;
  auto fetched = download_archive(ctx, download, &written);
  Result<std::string> text = fail("");
  if (fetched) {
    if (auto same = check_downloaded_file(download.target, written); !same)
      text = fail(same.error());
    else
      text = read_whole_file(download.target);
  }
  discard_download(download.target);
  if (!fetched) {
    return std::unexpected(
        PatchFailure{name + ": " + fetched.error(), fetched.error() == kCancelled});
  }
  if (!text) return no(name + ": " + text.error());
  return std::move(*text);
}

// A member of the index that names a file by its URL, digest and size.
std::optional<Described> described(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto url = object.find("url");
  const auto sha256 = object.find("sha256");
  const auto size = object.find("size");
  if (url == object.end() || sha256 == object.end() || size == object.end() || !url->is_string() ||
      !sha256->is_string() || !size->is_number_unsigned())
    return std::nullopt;
  return Described{url->get<std::string>(), sha256->get<std::string>(), size->get<std::uint64_t>()};
}

// The member `name` of an object when it is text; a member of another type is no text.
std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// From the index: the new version's list, and the patch set and list of `from`.
struct Chosen {
  Described new_list;
  Described old_list;
  Described patch_set;
};

[[nodiscard]] std::expected<Chosen, PatchFailure> choose(const std::string& index_text,
                                                         const std::string& from) {
  const Json index = Json::parse(index_text, nullptr, false);
  if (!index.is_object() || text_member(index, "format") != "meridane-delta-index")
    return no("the delta index is not one");
  const auto version = index.find("version");
  if (version == index.end() || !version->is_number_unsigned() || *version != 1)
    return no("the delta index is not one");
  const auto files = index.find("files");
  const auto new_list = files == index.end() ? std::nullopt : described(*files);
  if (!new_list) return no("the delta index names no file list");
  const auto patches = index.find("patches");
  if (patches == index.end() || !patches->is_array())
    return no("no patch set from the installed version " + from);
  for (const Json& patch : *patches) {
    if (!patch.is_object() || text_member(patch, "from") != from) continue;
    const auto listed = patch.find("files");
    const auto old_list = listed == patch.end() ? std::nullopt : described(*listed);
    const auto patch_set = described(patch);
    if (!old_list || !patch_set) return no("the patch set from " + from + " is not described");
    return Chosen{*new_list, *old_list, *patch_set};
  }
  return no("no patch set from the installed version " + from);
}

[[nodiscard]] std::expected<FileList, PatchFailure> fetch_list(const Context& ctx,
                                                               const PatchRequest& request,
                                                               const Described& what,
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
  auto index = indexed_by_manifest(ctx, request);
  if (!index) return std::unexpected(index.error());
  // The version the installed copy was put in place with; a copy without one is not known enough.
  const auto installed = read_whole_file(request.bundle / ".installed_version");
  if (!installed || installed->empty()) return no("the installed copy has no version marker");
  // Heard from the first request on, with the stop offered: the files that describe a patch set
  // come before any download the page would otherwise see.
  if (auto sent = emit_progress(ctx, request.app_id, stage_words::kPreparing, 0.0f); !sent)
    return no(sent.error());
  Budget budget(ctx.http);
  budget.promise(index->size);
  auto index_text = fetch_text(ctx, request, *index, "delta.json", budget);
  if (!index_text) return std::unexpected(index_text.error());
  auto chosen = choose(*index_text, *installed);
  if (!chosen) return std::unexpected(chosen.error());
  for (const Described* file : {&chosen->old_list, &chosen->new_list, &chosen->patch_set})
    budget.promise(file->size);
  auto old_list = fetch_list(ctx, request, chosen->old_list, "old-files.json", budget);
  if (!old_list) return std::unexpected(old_list.error());
  auto new_list = fetch_list(ctx, request, chosen->new_list, "new-files.json", budget);
  if (!new_list) return std::unexpected(new_list.error());
  if (!is_allowed_download_url(ctx.service_base, chosen->patch_set.url))
    return no("the patch set is not at a URL of the service");

  DownloadRequest download = download_of(request, chosen->patch_set,
                                         request.archives / (request.app_id + ".patch"), budget);
  download.log_requests = true;
  FetchedPatch fetched{std::move(*old_list), std::move(*new_list), download.target, {}};
  if (auto got = download_archive(ctx, download, &fetched.written); !got) {
    discard_download(download.target);
    return std::unexpected(PatchFailure{"patch set: " + got.error(), got.error() == kCancelled});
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
      .mode =
          [](EntryKind kind, std::uint32_t listed) {
            return owner_only_mode(listed | S_IWUSR, kind == EntryKind::Folder);
          },
      .added = {".installed_version"},
  };
  const auto staged = stage.path() / request.folder;
  auto applied = apply_patch_set(request.bundle, patch.old_list, patch.patch_set, patch.new_list,
                                 staged, copy);
  discard_download(patch.patch_set);
  if (!applied) return no(applied.error());
  return staged;
}

}  // namespace meridane
