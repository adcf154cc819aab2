// The installed-version lookup on arbitrary Info.plist and marker contents, and the UTF-8 helpers
// it relies on. The lookup runs on real files and is compared with a reference that follows the
// steps plainly: plain finds, and white space trimmed by matching the encoded characters.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "suite/status.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void broken(const char* property, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Unicode White_Space, UTF-8 encoded. In valid UTF-8 a suffix that spells a whole character
// always starts on a character boundary, so matching bytes at both ends is exact.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view reference_trim(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : kWhiteSpace) {
      if (s.starts_with(w)) s.remove_prefix(w.size()), again = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), again = true;
    }
  }
  return s;
}

std::optional<std::string> reference_search(std::string_view text) {
  const std::string s(text);
  const auto key = s.find("CFBundleShortVersionString");
  if (key == std::string::npos) return std::nullopt;
  const std::string after_key = s.substr(key);
  const auto open = after_key.find("<string>");
  if (open == std::string::npos) return std::nullopt;
  const std::string value_on = after_key.substr(open + 8);
  const auto close = value_on.find("</string>");
  if (close == std::string::npos) return std::nullopt;
  return std::string(reference_trim(value_on.substr(0, close)));
}

std::optional<std::string> reference_version(const std::optional<std::string>& plist,
                                             const std::optional<std::string>& marker) {
  if (!plist || !meridane::is_valid_utf8(*plist)) return std::nullopt;
  if (auto found = reference_search(*plist)) return found;
  if (!marker || !meridane::is_valid_utf8(*marker)) return std::nullopt;
  const std::string_view trimmed = reference_trim(*marker);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One bundle folder for the whole run, in memory-backed storage when there is some.
const fs::path& bundle() {
  static const fs::path path = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "meridane-plist-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) broken("a temporary folder");
    fs::create_directories(fs::path(tmpl) / "Contents");
    static const std::string root = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return fs::path(tmpl);
  }();
  return path;
}

void place(const fs::path& path, const std::optional<std::string>& content) {
  std::error_code ec;
  fs::remove(path, ec);
  if (content && !meridane::write_whole_file(path, *content)) broken("writing a test file");
}

// The marker fallback logs a line per call; keep it off the fuzzer's own output.
std::optional<std::string> quiet_read_app_version(const fs::path& path) {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = ::dup(2);
  ::dup2(null_fd, 2);
  auto version = meridane::read_app_version(path);
  ::dup2(saved, 2);
  ::close(saved);
  return version;
}

void check_helpers(std::string_view bytes) {
  const std::string lossy = meridane::lossy_utf8(bytes);
  if (!meridane::is_valid_utf8(lossy)) broken("lossy text is valid UTF-8");
  if (meridane::is_valid_utf8(bytes) && lossy != bytes) broken("valid text passes unchanged");
  if (!meridane::is_valid_utf8(bytes)) return;
  const std::string_view trimmed = meridane::trim_unicode_space(bytes);
  if (trimmed != reference_trim(bytes)) broken("trim as the reference", bytes);
  if (!meridane::is_valid_utf8(trimmed)) broken("trimmed text is valid UTF-8");
  if (meridane::find_short_version(bytes) != reference_search(bytes))
    broken("text search as the reference", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t present = in.ConsumeIntegral<std::uint8_t>();
  const std::string plist_bytes = in.ConsumeRandomLengthString();
  const std::string marker_bytes = in.ConsumeRemainingBytesAsString();
  std::optional<std::string> plist, marker;
  if ((present & 1) != 0) plist = plist_bytes;
  if ((present & 2) != 0) marker = marker_bytes;

  check_helpers(plist_bytes);
  check_helpers(marker_bytes);

  place(bundle() / "Contents/Info.plist", plist);
  place(bundle() / ".installed_version", marker);
  const auto version = quiet_read_app_version(bundle());
  if (version != reference_version(plist, marker)) broken("version as the reference", plist_bytes);
  return 0;
}
