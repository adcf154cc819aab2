#include "product/feed.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/lock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "product/catalogue.hpp"
#include "product/manifest.hpp"

namespace meridane {
namespace {

constexpr std::string_view kTag = "manifest";
constexpr std::string_view kBadSignature = "Signature du manifeste invalide";
constexpr std::string_view kNotListed = "Archive absente du manifeste signé";
constexpr std::string_view kOlder = "Manifeste plus ancien que le dernier reçu";
constexpr std::string_view kNotStored =
    "Impossible d'enregistrer le numéro de série du manifeste: ";
constexpr std::string_view kSerialFileName = "manifest-serial";
constexpr std::string_view kSerialLockName = "manifest-serial.lock";
// Its holders only read and write a few bytes: one still holding it after this is stuck, and a
// launcher waiting on it would look stuck too.
constexpr std::chrono::seconds kSerialLockBound{5};

// A manifest is a few kilobytes; a body past this is not one, and is not read any further.
constexpr std::size_t kManifestBytes = std::size_t{1} << 20;
// A base64 signature is 88 characters; a little room for line breaks.
constexpr std::size_t kSignatureBytes = 1024;

struct Fetched {
  std::string body;
  std::optional<std::string> content_type;
};

struct GetFailure {
  enum Kind { Client, Status, TooLarge, Send, Body } kind;
  std::string text;
};

[[nodiscard]] std::expected<Fetched, GetFailure> get(const Context& ctx, const std::string& url,
                                                     std::size_t limit) {
  auto client = http::Client::create({.total_timeout = ctx.http.manifest_timeout,
                                      .connect_timeout = ctx.http.connect_timeout,
                                      .extra_ca_file = ctx.http.ca_file});
  if (!client) return std::unexpected(GetFailure{GetFailure::Client, client.error()});

  std::optional<long> refused_status;
  bool too_large = false;
  std::string body;
  const http::BodyHandlers handlers{
      .on_response = [&](const http::Response& r) -> Result<void> {
        if (!r.is_success()) {
          refused_status = r.status;
          return fail("status");  // stops the exchange before any of the body is read
        }
        too_large = r.content_length().value_or(0) > limit;
        return too_large ? fail("size") : Result<void>{};
      },
      .on_chunk = [&](std::span<const char> chunk) -> Result<void> {
        too_large = chunk.size() > limit - body.size();
        if (too_large) return fail("size");
        body.append(chunk.data(), chunk.size());
        return {};
      },
  };
  auto response = client->send(
      {.method = http::Method::Get, .url = url, .headers = {{"Cache-Control", "no-cache"}}},
      handlers);
  if (refused_status)
    return std::unexpected(GetFailure{GetFailure::Status, http::status_text(*refused_status)});
  if (too_large) return std::unexpected(GetFailure{GetFailure::TooLarge, ""});
  if (!response) {
    const auto kind =
        response.error().at == http::FailedAt::Body ? GetFailure::Body : GetFailure::Send;
    return std::unexpected(GetFailure{kind, response.error().text});
  }
  std::optional<std::string> content_type;
  if (auto type = response->header("content-type")) content_type = std::string(*type);
  return Fetched{std::move(body), std::move(content_type)};
}

[[nodiscard]] Result<Fetched> get_manifest(const Context& ctx, const std::string& url) {
  auto got = get(ctx, url, kManifestBytes);
  if (got) return std::move(*got);
  switch (got.error().kind) {
    case GetFailure::Client:
      return fail(std::string(http::kClientError) + got.error().text);
    case GetFailure::Status:
      return fail("Échec (status " + got.error().text + ")");
    case GetFailure::TooLarge:
      return fail("Lecture échouée: le manifeste dépasse 1 Mo");
    case GetFailure::Body:
      return fail("Lecture échouée: " + got.error().text);
    case GetFailure::Send:
      break;
  }
  return fail(std::string(http::kRequestFailed) + got.error().text);
}

// The raw signature. Line breaks and spaces around the base64 text are allowed: a signature
// pasted from a tool that wraps its output is still the same signature.
[[nodiscard]] Result<std::string> get_signature(const Context& ctx, const std::string& url) {
  auto got = get(ctx, url, kSignatureBytes);
  if (!got) {
    // Only a network failure is worth naming; a missing signature is simply not a signature.
    if (got.error().kind == GetFailure::Send || got.error().kind == GetFailure::Body)
      return fail(std::string(kBadSignature) + ": " + std::string(http::kRequestFailed) +
                  got.error().text);
    return fail(std::string(kBadSignature));
  }
  std::string text;
  for (const char c : got->body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text += c;
  }
  auto raw = decode_base64(text);
  if (!raw || raw->size() != 64) return fail(std::string(kBadSignature));
  return std::move(*raw);
}

std::optional<std::int64_t> integer_member(const Json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::filesystem::path support_folder(const std::filesystem::path& home) {
  return home / std::string(launcher_identity::kHomeFolders[0]);
}

// The stored serial exactly as store_serial writes it: digits in range and a line break. 0 when
// there is nothing at the name. Anything else there (a link, a folder, a file that cannot be
// opened or read, other text) is an error saying why: it may have held a higher serial than any
// this process knows, so it must never read as a lower one.
[[nodiscard]] Result<std::int64_t> read_serial(const std::filesystem::path& file) {
  // Opened as itself, never through a link; O_NONBLOCK so that a FIFO at the name cannot hold
  // the check open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return fail(errno == ELOOP ? std::string("it is a symbolic link") : errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("it is not a regular file");
  }
  // The largest serial and its line break take 17 bytes: a longer file holds something else.
  char buf[32];
  std::size_t size = 0;
  while (size < sizeof buf) {
    const ssize_t n = ::read(fd, buf + size, sizeof buf - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view text(buf, size);
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::int64_t value = 0;
  bool digits = !text.empty() && text.front() != '0';
  for (const char c : text) {
    digits = digits && c >= '0' && c <= '9' && value <= (kLargestSerial - (c - '0')) / 10;
    if (!digits) break;
    value = value * 10 + (c - '0');
  }
  if (!digits) return fail("it does not hold a serial from 1 to " + std::to_string(kLargestSerial));
  return value;
}

// The support folder, made when missing. One that is not ours could be emptied or replaced by
// its owner under the launcher, so nothing is kept there.
[[nodiscard]] Result<void> own_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(path_text(folder) + " n'est pas un dossier à nous");
  return {};
}

// Held by whichever launcher of the user reads, compares and stores the serial, beside the
// serial itself: two launchers each holding a valid manifest must not both pass one older than
// the other's, nor store the older one last.
[[nodiscard]] Result<OperationLock> lock_serial(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  if (auto owned = own_folder(folder); !owned) return fail(owned.error());
  auto held = OperationLock::take_within(folder / std::string(kSerialLockName), kSerialLockBound);
  if (held) return std::move(*held);
  if (held.error().busy)
    return fail("un autre lanceur garde le verrou depuis plus de " +
                std::to_string(kSerialLockBound.count()) + " secondes");
  return fail(held.error().text);
}

// Written beside the old value under a fresh name, flushed, then renamed over it: a crash leaves
// the old serial or the new one, and the rename replaces whatever sits at the name as itself,
// never writing through a link. The folder is lock_serial's, already checked.
[[nodiscard]] Result<void> store_serial(const std::filesystem::path& file, std::int64_t serial) {
  const auto folder = file.parent_path();
  std::string temp = (folder / ("." + std::string(kSerialFileName) + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errno_text(errno));
  auto written = write_all(fd, std::to_string(serial) + "\n");
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  return flush_folder(folder);
}

// The manifest's "expires" when it is fresh and its serial no lower than the highest known: this
// process's, the stored one, and the build's floor, which keeps a launcher that has accepted
// nothing yet from taking a manifest older than its own release.
[[nodiscard]] Result<std::int64_t> check_fresh(const Context& ctx, std::string_view text,
                                               std::int64_t now) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& ex) {
    std::string what = ex.what();
    if (const auto close = what.find("] "); what.starts_with("[") && close != std::string::npos)
      what.erase(0, close + 2);
    return fail("JSON invalide: " + lossy_utf8(what));
  }
  if (!doc.is_object()) return fail("JSON invalide: invalid type, expected object");
  const auto expires = integer_member(doc, "expires");
  if (!expires || now >= *expires) return fail("Manifeste expiré");
  // Serials start at 1, and one outside the range is none the publisher's tool signs: like an
  // absent one, it is older than any.
  const std::int64_t serial = integer_member(doc, "serial").value_or(0);
  const bool in_range = serial >= 1 && serial <= kLargestSerial;

  VerifiedManifests& verified = *ctx.verified_manifests;
  // Threads of this process queue here, other launchers of the user on the file lock: between
  // reading the stored serial and storing the new one, no one else does either.
  std::lock_guard lock(verified.serial_mutex());
  const auto file = serial_file(ctx);
  std::optional<OperationLock> held;
  if (file) {
    auto locked = lock_serial(*file);
    if (!locked) {
      log_line(kTag, "the manifest serial cannot be locked: " + locked.error());
      return fail(std::string(kNotStored) + locked.error());
    }
    held.emplace(std::move(*locked));
  }
  const Result<std::int64_t> stored = file ? read_serial(*file) : 0;
  if (!stored) {
    // What cannot be read may have held a higher serial than any manifest offered now: taking
    // one could take an older one. So none is taken until the file is repaired or removed, and
    // the log says how, since the user's message cannot.
    log_line(kTag, "the stored manifest serial " + file->string() + " cannot be read (" +
                       stored.error() +
                       "): every manifest is refused until it holds a serial or is gone; delete "
                       "it and the launcher accepts the current manifest again, as on a first run");
    return fail(std::string(kOlder));
  }
  const std::int64_t highest = std::max({verified.highest_serial(), *stored, ctx.minimum_serial});
  if (!in_range || serial < highest) return fail(std::string(kOlder));
  if (serial > *stored && file) {
    // A serial used but not kept would let the next launcher take an older manifest again, so
    // the manifest waits for a launcher that can keep it.
    if (auto kept = store_serial(*file, serial); !kept) {
      log_line(kTag, "the manifest serial " + std::to_string(serial) +
                         " cannot be stored, so the manifest is refused: " + kept.error());
      return fail(std::string(kNotStored) + kept.error());
    }
  }
  verified.highest_serial() = serial;
  return *expires;
}

}  // namespace

bool signed_by_any(const UpdateKeys& keys, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  for (const UpdateKey& key : keys.keys) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free);
    if (!pkey || !md) continue;
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1)
      return true;
  }
  return false;
}

std::optional<std::filesystem::path> serial_file(const Context& ctx) {
  if (!ctx.home_dir) return std::nullopt;
  return support_folder(*ctx.home_dir) / std::string(kSerialFileName);
}

Result<std::string> fetch_manifest_text(const Context& ctx) {
  const std::int64_t now = std::max<std::int64_t>(unix_now(ctx), 0);
  const std::string query = "?t=" + std::to_string(now);
  const std::string manifest_url = ctx.service_base + "/downloads/version.json" + query;
  if (!ctx.update_keys.enabled) {
    auto manifest = get_manifest(ctx, manifest_url);
    if (!manifest) return fail(manifest.error());
    auto text = http::decode_text(manifest->body, manifest->content_type);
    // Kept for an update that follows: it may go by a patch set this manifest lists.
    ctx.verified_manifests->remember(text, now, now + VerifiedManifests::kReuseSeconds);
    return text;
  }

  const std::string signature_url = ctx.service_base + "/downloads/version.json.sig" + query;
  std::optional<Fetched> verified;
  std::string refused;
  for (int attempt = 0; attempt < 2 && !verified; ++attempt) {
    auto manifest = get_manifest(ctx, manifest_url);
    if (!manifest) return fail(manifest.error());
    auto signature = get_signature(ctx, signature_url);
    if (signature && signed_by_any(ctx.update_keys, manifest->body, *signature)) {
      verified = std::move(*manifest);
    } else {
      refused = signature ? std::string(kBadSignature) : signature.error();
    }
  }
  if (!verified) return fail(refused);

  // The signature covers the bytes, not the Content-Type that came with them: they are read as
  // UTF-8, which JSON is, whatever charset the server names. Another reading of the same bytes
  // (UTF-7 turns plain ASCII into any text) could name another archive.
  std::string text = lossy_utf8(verified->body);
  auto expires = check_fresh(ctx, text, now);
  if (!expires) return fail(expires.error());
  ctx.verified_manifests->remember(text, now, *expires);
  return text;
}

Result<RemoteVersions> fetch_remote_versions(const Context& ctx) {
  auto text = fetch_manifest_text(ctx);
  if (!text) return fail(text.error());
  auto parsed = parse_remote_versions(*text);
  if (!parsed) return fail("JSON invalide: " + parsed.error());
  return parsed;
}

Result<void> require_signed_archive(const Context& ctx, std::string_view key, std::string_view url,
                                    const std::optional<std::string>& sha256) {
  if (!ctx.update_keys.enabled) return {};
  if (!sha256) return fail(std::string(kNotListed));
  // A manifest the reader refuses lists nothing: the page was shown nothing from it either.
  const auto listed = [&](std::string_view text) {
    const auto versions = parse_remote_versions(text);
    return versions && lists_archive(*versions, ctx.service_base, key, url, *sha256);
  };
  if (auto recent = ctx.verified_manifests->recent(unix_now(ctx)); recent && listed(recent->text))
    return {};
  auto text = fetch_manifest_text(ctx);
  if (!text) return fail(std::string(kNotListed) + ": " + text.error());
  if (!listed(*text)) return fail(std::string(kNotListed));
  return {};
}

}  // namespace meridane
