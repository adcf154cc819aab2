#pragma once
// The manifest as the download service publishes it, checked against the publisher's keys when
// the build has any, and the archives a checked manifest vouches for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "product/context.hpp"
#include "product/manifest.hpp"

namespace meridane {

// The largest serial a manifest may carry; they run from 1. Every JSON reader keeps an integer
// up to 2^53 - 1 exactly (a double holds them all), so the serial the publisher's tool writes is
// the one any tool in between and the launcher read. tools/signing/manifest.sh signs no other,
// and the build's MERIDANE_MINIMUM_SERIAL is checked against the same range.
inline constexpr std::int64_t kLargestSerial = (std::int64_t{1} << 53) - 1;

// GET "<service base>/downloads/version.json?t=<unix seconds>", never cached, decoded to UTF-8
// text: from the charset the Content-Type names without keys, always as UTF-8 with them. With
// keys, also "/downloads/version.json.sig" with the same t: the Ed25519 signature of the body's
// exact bytes, in base64. A pair that does not match is fetched once more (the publisher may have
// replaced both in between); then the manifest must carry "expires" still in the future and a
// "serial" in range no lower than the highest accepted before (and than the build's minimum),
// which it then becomes. Reading, comparing and storing that serial is one step under a lock that
// every launcher of the user takes (waited for a few seconds at most), and the manifest is used
// only once its serial is stored durably: otherwise it is refused with "Impossible d'enregistrer
// le numéro de série du manifeste: " and why. A stored serial that cannot be read refuses every
// manifest. The error is the complete message for the user ("Requête échouée: …", "Signature du
// manifeste invalide", "Manifeste expiré", …).
[[nodiscard]] Result<std::string> fetch_manifest_text(const Context& ctx);

// The manifest as fetch_manifest_text gives it, read by the one reader of its members. The error is
// the complete message for the user ("Requête échouée: …", "JSON invalide: …", "Signature du
// manifeste invalide", …).
[[nodiscard]] Result<RemoteVersions> fetch_remote_versions(const Context& ctx);

// True when `signature` (64 raw bytes) is a valid Ed25519 signature of `message` by one of the
// keys.
bool signed_by_any(const UpdateKeys& keys, std::string_view message, std::string_view signature);

// Where the highest accepted serial is kept: the launcher's own support folder.
std::optional<std::filesystem::path> serial_file(const Context& ctx);

// With keys, an archive is fetched only when a verified manifest lists exactly this URL and
// SHA-256 under `key` (see lists_archive) (a suite app's id, or the launcher's key): the one this
// process verified in the last few minutes and still unexpired, else one verified now. Without keys
// it always goes on. Fails with "Archive absente du manifeste signé", followed by why no manifest
// could be verified when that is the reason.
[[nodiscard]] Result<void> require_signed_archive(const Context& ctx, std::string_view key,
                                                  std::string_view url,
                                                  const std::optional<std::string>& sha256);

}  // namespace meridane
