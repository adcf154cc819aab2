// The installed-version text search and the UTF-8 helpers it relies on, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "suite/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string lossy = meridane::lossy_utf8(bytes);
  if (!meridane::is_valid_utf8(lossy)) std::abort();
  if (meridane::is_valid_utf8(bytes) && lossy != bytes) std::abort();

  if (meridane::is_valid_utf8(bytes)) {
    const std::string_view trimmed = meridane::trim_unicode_space(bytes);
    if (!meridane::is_valid_utf8(trimmed)) std::abort();
    if (meridane::trim_unicode_space(trimmed) != trimmed) std::abort();
    if (auto version = meridane::find_short_version(bytes)) {
      // The version is a trimmed slice of the text after the key and "<string>".
      if (bytes.find(*version) == std::string_view::npos) std::abort();
      if (meridane::trim_unicode_space(*version) != *version) std::abort();
      if (version->find("</string>") != std::string::npos) std::abort();
    }
  }
  return 0;
}
