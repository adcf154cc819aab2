#pragma once
// An app's update by patch set: only what changed is downloaded, and the new copy is built from
// the installed one in the stage, checked file by file. Whatever doubt arises, the caller falls
// back to the full archive in the same command.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "install/download.hpp"
#include "product/context.hpp"
#include "product/file_list.hpp"
#include "product/stage.hpp"

namespace meridane {

struct PatchRequest {
  std::string app_id;
  std::string folder;              // "Torvane.app"
  std::filesystem::path bundle;    // the installed copy
  std::string url;                 // the full archive the install was asked for
  std::string expected_sha256;     // and its digest
  std::filesystem::path archives;  // where downloads wait
  std::string_view log_tag;
  // The install's watch: a stop asked while any file of the update is fetched ends the install.
  const Cancellations::Watch* stop = nullptr;
};

// Why no patch set was used, for the log; `cancelled` when the user stopped the download, which
// ends the install rather than sending it to the full archive.
struct PatchFailure {
  std::string why;
  bool cancelled = false;
  float progress = 0.0f;  // where the attempt left the progress bar
};

// A patch set downloaded and verified, with the lists of both versions.
struct FetchedPatch {
  FileList old_list;
  FileList new_list;
  std::filesystem::path patch_set;
  FileIdentity written;
};

// Fetches the patch set from the installed version, when the manifest this process read last
// (within minutes) lists this very archive and such a patch set. The patch set is downloaded with
// progress events; the small files that describe it are fetched quietly. Every file stops at the
// size it was promised (the index's by the manifest, the others' by the index), the whole attempt
// has a time budget in proportion to those sizes, and any of them may be stopped by the user.
// Nothing of a failed attempt is left behind.
[[nodiscard]] std::expected<FetchedPatch, PatchFailure> fetch_patch(const Context& ctx,
                                                                    const PatchRequest& request);

// Builds the new copy of the bundle in `stage` from the installed copy and the patch set, every
// file checked against the lists. Gives the staged bundle, not yet prepared.
[[nodiscard]] std::expected<std::filesystem::path, PatchFailure> apply_patch(
    const PatchRequest& request, const FetchedPatch& patch, const BundleStage& stage);

}  // namespace meridane
