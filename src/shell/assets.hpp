#pragma once
// The page's files as they are compiled into the executable, and how a request for one is
// answered. No GTK here: the scheme handler of each platform calls `serve`.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace meridane::shell {

struct Asset {
  std::string_view key;                   // path from the page's root: "/index.html"
  std::span<const unsigned char> brotli;  // the file, compressed
  std::size_t size = 0;                   // bytes once decompressed
};

struct EmbeddedPage {
  std::span<const Asset> assets;  // sorted by key
  // "'sha256-…'" of the module script that "/index.html" loads; empty when there is none.
  std::string_view script_hash;
};

// The launcher's own page, generated at build time by the asset embedder.
EmbeddedPage embedded_page();

// "text/javascript" for ".js", and so on; unknown extensions are served as bytes.
std::string_view mime_type_for(std::string_view path);

// The asset answering a request path: the key itself, then key + ".html", then key +
// "/index.html", and finally "/index.html", so the page's own routes load the page. Null only
// when the page has no entry document at all.
const Asset* find_asset(const EmbeddedPage& page, std::string_view path);

// The policy sent with every served file; `script_hash` goes into script-src when not empty.
std::string content_security_policy(std::string_view script_hash);

struct ServedAsset {
  std::string key;  // the asset actually served, after the fallbacks
  std::string mime;
  std::string body;
  std::string csp;
};

// Everything a scheme handler needs to answer `path` (without query or fragment).
[[nodiscard]] Result<ServedAsset> serve(const EmbeddedPage& page, std::string_view path);

}  // namespace meridane::shell
