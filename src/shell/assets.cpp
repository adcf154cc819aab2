#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"
#include "shell/texts.hpp"

namespace meridane::shell {
namespace {

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

const Asset* lookup(const EmbeddedPage& page, std::string_view key) {
  auto it = std::lower_bound(page.assets.begin(), page.assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  return it != page.assets.end() && it->key == key ? &*it : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keys are the files' plain names; a request may spell them with %XX escapes.
std::string percent_decoded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

[[nodiscard]] Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &written,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
    return fail(text::unreadable_asset(asset.key));
  }
  return out;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      // Module scripts are refused under any other type.
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ci(path, ext)) return type;
  }
  return "application/octet-stream";
}

const Asset* find_asset(const EmbeddedPage& page, std::string_view path) {
  const std::string key(path);
  const std::string folder_index = key.ends_with('/') ? key + "index.html" : key + "/index.html";
  for (const std::string& candidate : {key, key + ".html", folder_index}) {
    if (const Asset* found = lookup(page, candidate)) return found;
  }
  return lookup(page, "/index.html");
}

// The transport is a script message handler, which the policy does not govern; `ipc:` names a
// scheme that nothing serves, so connect-src admits nothing the page could reach. `asset:` is the
// local-file scheme, registered but admitting no path. With a hash, the full text reads:
//   default-src 'self'; script-src 'self' 'sha256-…'; style-src 'self' 'unsafe-inline';
//   img-src 'self' asset: blob: data:; font-src 'self' data:; connect-src ipc:
std::string content_security_policy(std::string_view script_hash) {
  std::string script_src = "'self'";
  if (!script_hash.empty()) {
    script_src += ' ';
    script_src += script_hash;
  }
  return "default-src 'self'; script-src " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: blob: data:; "
         "font-src 'self' data:; connect-src ipc:";
}

Result<ServedAsset> serve(const EmbeddedPage& page, std::string_view path) {
  const std::string decoded = percent_decoded(path.empty() ? std::string_view("/") : path);
  const Asset* asset = find_asset(page, decoded);
  if (asset == nullptr) return fail(text::kNoPage);
  auto body = decompress(*asset);
  if (!body) return fail(body.error());
  ServedAsset out;
  out.key = std::string(asset->key);
  out.mime = std::string(mime_type_for(asset->key));
  out.body = std::move(*body);
  out.csp = content_security_policy(asset->key == "/index.html" ? page.script_hash : "");
  return out;
}

}  // namespace meridane::shell
