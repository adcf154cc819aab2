#pragma once
// When a download may pick up where an earlier response stopped, instead of starting again from
// zero: the record kept beside a part of an archive, and the rules that decide whether a ranged
// answer continues that part.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"

namespace meridane {

// Requests in a row that may each bring less than kFruitfulRequestBytes before a download gives
// up: a link that trickles a few bytes per request must not keep a download going for days.
inline constexpr int kMaxFruitlessRequests = 3;
inline constexpr std::uint64_t kFruitfulRequestBytes = 64 * 1024;

// What identifies the bytes of a kept part. A later download continues the part only when it asks
// for the same archive (identity and expected SHA-256) and the server still vouches for the same
// file (validator and total size).
struct PartRecord {
  std::string identity;  // the URL as the caller names it, without per-call parameters
  std::string expected_sha256;
  std::string validator;  // strong ETag, else Last-Modified, exactly as the server sent it
  std::uint64_t total = 0;

  bool operator==(const PartRecord&) const = default;
};

// The record lives beside the archive: "{archive}.resume".
std::filesystem::path part_record_path(const std::filesystem::path& archive);

// Nothing when there is no record, or when it is not a regular file of this user (a link is never
// followed), is too large or does not read as a record.
std::optional<PartRecord> read_part_record(const std::filesystem::path& archive);

// Written to a private temporary file in the same folder and renamed over the record, so that a
// reader sees the old record or the new one, never a mix, and never writes through a link.
[[nodiscard]] Result<void> write_part_record(const std::filesystem::path& archive,
                                             const PartRecord& record);

// Removes the record itself (a link included); absence is fine.
void remove_part_record(const std::filesystem::path& archive);

// The kept part opened for reading and appending: a regular file of this user, not a link. Feeds
// every byte to `feed` from the start and leaves the position at the end. Gives the size; on
// failure `fd` is -1.
[[nodiscard]] Result<std::uint64_t> open_kept_part(
    const std::filesystem::path& archive, int& fd,
    const std::function<void(std::span<const char>)>& feed);

// The validator a ranged request may name in If-Range: a strong ETag, else Last-Modified. A weak
// ETag never proves that two byte ranges belong to one file.
std::optional<std::string> validator_of(const http::Response& response);

// The server announced "Accept-Ranges: bytes".
bool accepts_byte_ranges(const http::Response& response);

// Range and If-Range for the bytes from `offset` to the end.
std::vector<http::Header> continuation_headers(std::uint64_t offset, const std::string& validator);

// True for a 206 whose Content-Range runs from `offset` to the last byte of a file of `total`
// bytes: the only answer whose body continues the part.
bool continues_part(const http::Response& response, std::uint64_t offset, std::uint64_t total);

}  // namespace meridane
