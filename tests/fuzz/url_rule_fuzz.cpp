// The allowed-URL rule against a reference written the plain way. The input is a service base,
// a NUL byte, then the URL (which may itself hold NUL bytes, as a JSON string can); without a NUL
// the whole input is a URL tested against a fixed base.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/download.hpp"

namespace {

// Allowed when the URL, read from its first byte, spells the base and then a slash.
bool reference_allowed(std::string_view base, std::string_view url) {
  const std::string wanted = std::string(base) + "/";
  return std::string(url).rfind(wanted, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view base = "https://dl.meridane.example";
  std::string_view url = input;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    base = input.substr(0, nul);
    url = input.substr(nul + 1);
  }
  const bool allowed = meridane::is_allowed_download_url(base, url);
  if (allowed != reference_allowed(base, url)) {
    std::fprintf(stderr, "rule and reference disagree (rule says %d)\nbase: %.*s\nurl:  %.*s\n",
                 allowed, static_cast<int>(base.size()), base.data(), static_cast<int>(url.size()),
                 url.data());
    std::abort();
  }
  // Whatever follows an allowed prefix stays allowed; cutting into the prefix never is.
  if (allowed) {
    const std::string longer = std::string(url) + "x";
    if (!meridane::is_allowed_download_url(base, longer)) std::abort();
    if (meridane::is_allowed_download_url(base, url.substr(0, base.size()))) std::abort();
  }
  return 0;
}
