#pragma once
// The publisher's Ed25519 public keys and what this process has already verified with them. With
// no keys, manifests and archives are taken as the service gives them.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace meridane {

using UpdateKey = std::array<unsigned char, 32>;

struct UpdateKeys {
  // Set whenever keys were configured, even when none of them could be read: a build that asked
  // for signed updates never falls back to unsigned ones.
  bool enabled = false;
  std::vector<UpdateKey> keys;
};

// A comma-separated list of keys, each the base64 of its raw 32 bytes; spaces around an item are
// allowed. Empty text gives no keys (signing off). The error names the first item that is not a
// key.
[[nodiscard]] Result<UpdateKeys> parse_update_keys(std::string_view text);

// Strict base64 (padding required, no line breaks); nothing when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

// Manifests this process verified, and the highest serial it accepted, shared by every copy of the
// context: a check by the page lets an install go on without another fetch for a few minutes.
class VerifiedManifests {
 public:
  static constexpr std::int64_t kReuseSeconds = 5 * 60;

  struct Entry {
    std::string text;  // the manifest as UTF-8 text
    std::int64_t verified_at = 0;
    std::int64_t expires = 0;  // the manifest's own "expires"
  };

  void remember(std::string text, std::int64_t verified_at, std::int64_t expires);
  // The last manifest verified at most kReuseSeconds before `now`, if any, and only while `now`
  // is before its expiry: an expired manifest vouches for nothing, however recently verified.
  std::optional<Entry> recent(std::int64_t now) const;

  // Held while the highest serial is read, compared and written, so that two fetches in this
  // process cannot both pass an older one.
  std::mutex& serial_mutex() { return serial_mutex_; }
  // The highest serial accepted by this process; none counts here before it is stored.
  std::int64_t& highest_serial() { return highest_serial_; }

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> last_;
  std::mutex serial_mutex_;
  std::int64_t highest_serial_ = 0;
};

}  // namespace meridane
