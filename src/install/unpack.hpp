#pragma once
// The unpacking stage shared by app installation and the launcher's self-update: the archive is
// unpacked into a folder of its own, and only a real folder found there is taken as the bundle.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"

namespace meridane {

struct UnzipFailure {
  bool started = false;  // false: unzip could not be started, and `text` says why
  std::string text;      // start failure, or unzip's error output as lossy UTF-8
  std::string status;    // when it ran: "exit status: N", or the signal that ended it
};

// Runs `unzip -o -q <archive> -d <folder>` and waits for it.
[[nodiscard]] std::expected<void, UnzipFailure> unzip_into(const Context& ctx,
                                                           const std::filesystem::path& archive,
                                                           const std::filesystem::path& folder);

// The first top-level entry of `folder`, in listing order, whose name (as lossy UTF-8) satisfies
// `is_bundle_name`, provided it is a real folder. Nothing when there is none, when that entry is
// a file or a link (a link would lead the tools and the swap out of the archive), or when the
// folder cannot be listed.
std::optional<std::filesystem::path> find_bundle(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_bundle_name);

// Puts `staged` at `target` in one step. When something is at `target` it is exchanged
// atomically, so that `target` holds either entry at every instant, and the old entry ends up at
// `staged`. Where the file system cannot exchange, the old entry is moved to `aside` first and put
// back if the new one cannot follow. Links are moved as links, never followed. The error is the
// system's text.
Result<void> swap_into_place(const std::filesystem::path& staged,
                             const std::filesystem::path& target,
                             const std::filesystem::path& aside);

}  // namespace meridane
