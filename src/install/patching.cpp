#include "install/patching.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "product/feed.hpp"
#include "product/manifest.hpp"

namespace meridane {
namespace {

// What a patch set is described with: an index, and a list per version.
struct Described {
  std::string url;
  std::string sha256;
};

std::unexpected<PatchFailure> no(std::string why) {
  return std::unexpected(PatchFailure{std::move(why), false});
}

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
  return Described{*entry.delta_url_mac, *entry.sha256_delta_mac};
}

// Downloads a small file the manifest vouches for, without progress events, and reads it.
[[nodiscard]] std::expected<std::string, PatchFailure> fetch_text(const Context& ctx,
                                                                  const PatchRequest& request,
                                                                  const Described& what,
                                                                  const std::string& name) {
  if (!is_allowed_download_url(ctx.service_base, what.url))
    return no(name + ": not a URL of the service");
  DownloadRequest download;
  download.app_id = request.app_id;
  download.url = what.url;
  download.target = request.archives / (request.app_id + "." + name);
  download.expected_sha256 = what.sha256;
  download.log_tag = request.log_tag;
  download.announce = false;
  FileIdentity written;
  auto fetched = download_archive(ctx, download, &written);
  if (!fetched) {
    return std::unexpected(
        PatchFailure{name + ": " + fetched.error(), fetched.error() == kCancelled});
  }
  if (auto same = check_downloaded_file(download.target, written); !same)
    return no(name + ": " + same.error());
  auto text = read_whole_file(download.target);
  std::error_code ignored;
  std::filesystem::remove(download.target, ignored);
  if (!text) return no(name + ": " + text.error());
  return std::move(*text);
}

// A member of the index that names a file by its URL and digest.
std::optional<Described> described(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto url = object.find("url");
  const auto sha256 = object.find("sha256");
  if (url == object.end() || sha256 == object.end() || !url->is_string() || !sha256->is_string())
    return std::nullopt;
  return Described{url->get<std::string>(), sha256->get<std::string>()};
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
  if (!index.is_object() || index.value("format", "") != "meridane-delta-index" ||
      index.value("version", 0) != 1)
    return no("the delta index is not one");
  const auto files = described(index.value("files", Json()));
  if (!files) return no("the delta index names no file list");
  const Json patches = index.value("patches", Json::array());
  for (const Json& patch : patches.is_array() ? patches : Json::array()) {
    if (!patch.is_object() || patch.value("from", "") != from) continue;
    const auto old_list = described(patch.value("files", Json()));
    const auto patch_set = described(patch);
    if (!old_list || !patch_set) return no("the patch set from " + from + " is not described");
    return Chosen{*files, *old_list, *patch_set};
  }
  return no("no patch set from the installed version " + from);
}

[[nodiscard]] std::expected<FileList, PatchFailure> fetch_list(const Context& ctx,
                                                               const PatchRequest& request,
                                                               const Described& what,
                                                               const std::string& name) {
  auto text = fetch_text(ctx, request, what, name);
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
  auto index_text = fetch_text(ctx, request, *index, "delta.json");
  if (!index_text) return std::unexpected(index_text.error());
  auto chosen = choose(*index_text, *installed);
  if (!chosen) return std::unexpected(chosen.error());
  auto old_list = fetch_list(ctx, request, chosen->old_list, "old-files.json");
  if (!old_list) return std::unexpected(old_list.error());
  auto new_list = fetch_list(ctx, request, chosen->new_list, "new-files.json");
  if (!new_list) return std::unexpected(new_list.error());
  if (!is_allowed_download_url(ctx.service_base, chosen->patch_set.url))
    return no("the patch set is not at a URL of the service");

  DownloadRequest download;
  download.app_id = request.app_id;
  download.url = chosen->patch_set.url;
  download.target = request.archives / (request.app_id + ".patch");
  download.expected_sha256 = chosen->patch_set.sha256;
  download.log_tag = request.log_tag;
  download.log_requests = true;
  FetchedPatch fetched{std::move(*old_list), std::move(*new_list), download.target, {}};
  if (auto got = download_archive(ctx, download, &fetched.written); !got)
    return std::unexpected(PatchFailure{"patch set: " + got.error(), got.error() == kCancelled});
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
  std::error_code ignored;
  std::filesystem::remove(patch.patch_set, ignored);
  if (!applied) return no(applied.error());
  return staged;
}

}  // namespace meridane
