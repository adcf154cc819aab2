#pragma once
// The delta index of an app version: the version's file list, and for each of the versions before
// it a patch set and that version's list, every file named by URL, size and SHA-256. The manifest
// vouches for the index (its URL, digest and size); the index vouches for everything else. The
// launcher reads it strictly and the publisher writes it with `meridane-delta index`, through the
// two functions below and nothing else.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace meridane {

inline constexpr std::string_view kDeltaIndexFormat = "meridane-delta-index";
inline constexpr int kDeltaIndexVersion = 1;

// A file of an update: where it is, and what it must weigh and hash to.
struct DescribedFile {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const DescribedFile&, const DescribedFile&) = default;
};

struct IndexedPatch {
  std::string from;     // the version the patch set starts from
  DescribedFile files;  // that version's list
  DescribedFile patch;  // the patch set itself

  friend bool operator==(const IndexedPatch&, const IndexedPatch&) = default;
};

struct DeltaIndex {
  std::string to;       // the version every patch set leads to
  DescribedFile files;  // its list
  std::vector<IndexedPatch> patches;

  // The patch set from `version`, or null.
  const IndexedPatch* from(std::string_view version) const;

  friend bool operator==(const DeltaIndex&, const DeltaIndex&) = default;
};

// Anything but the exact format is refused, saying what is wrong: another
// format or version, a member missing, extra or of another type, a digest that is not one, an
// empty version, two patch sets from the same version.
[[nodiscard]] Result<DeltaIndex> parse_delta_index(std::string_view text);

// The index's text, as the publisher serves it; parse_delta_index reads it back equal.
std::string delta_index_text(const DeltaIndex& index);

}  // namespace meridane
