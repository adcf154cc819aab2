/*
 * Keeps what a later download needs to continue a part, and judges whether a server's answer fits
 * it. The record is a small JSON file beside the archive, and both the record and the part are
 * opened for reading through the same ownership checks. On the network side, the response headers
 * give a validator, the validator and an offset make a ranged request, and the Content-Range of
 * the answer decides whether its body may be appended.
 */
#include "install/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace meridane {
namespace {

// A record is four short fields; anything larger was not written by this code.
constexpr off_t kMaxRecordBytes = 16 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end must be reached: "12x"
  // is refused, and so are "*", a sign, an empty text and a number beyond 64 bits.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Opened without following a link, and only when it is a regular file of this user with no other
// name and that nobody else may write: the temporary folder is not trusted to hold only what this
// code put there, and bytes someone else could change after they were hashed are no part.
int open_own_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // The checks look at the open descriptor, not the path, so the file that passes them is the very
  // one read afterwards, even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    // Set after close, which may change errno; open_kept_part turns this value into its error
    // text.
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

std::filesystem::path part_record_path(const std::filesystem::path& archive) {
  std::filesystem::path record = archive;
  record += ".resume";
  return record;
}

std::optional<PartRecord> read_part_record(const std::filesystem::path& archive) {
  // Without O_NONBLOCK, opening a FIFO left under this name would wait for a writer; with it the
  // open returns and the regular file check refuses it.
  const int fd = open_own_file(part_record_path(archive), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && st.st_size <= kMaxRecordBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    // A failed read leaves an empty text, which then does not parse as an object and counts as no
    // record.
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);

  // With exceptions off, malformed text gives a discarded value, which is not an object.
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto identity = text_of("url"), sha = text_of("sha256"), validator = text_of("validator");
  const auto total = json.find("total");
  // An empty validator could not prove anything in If-Range, and a negative or fractional total is
  // no size; either makes the whole record void.
  if (!identity || !sha || !validator || validator->empty() || total == json.end() ||
      !total->is_number_unsigned())
    return std::nullopt;
  return PartRecord{*identity, *sha, *validator, total->get<std::uint64_t>()};
}

Result<void> write_part_record(const std::filesystem::path& archive, const PartRecord& record) {
  const std::filesystem::path final_path = part_record_path(archive);
  Json json;
  json["url"] = record.identity;
  json["sha256"] = record.expected_sha256;
  json["validator"] = record.validator;
  json["total"] = record.total;
  const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);

  // For "a.zip" the template is ".a.zip.resume.XXXXXX". Staying in the record's folder keeps the
  // rename within one file system, where it is atomic.
  std::string name = ".";
  name += final_path.filename().string();
  name += ".XXXXXX";
  std::string temp = (final_path.parent_path() / name).string();
  // mkstemp creates the name exclusively with mode 0600: no link or earlier file is written
  // through.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  auto written = write_all(fd, text);
  // Flushed before the rename, so that a crash does not leave the final name on a record whose
  // bytes never reached the disk. The first error is the one kept, but the descriptor is closed in
  // every case.
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(temp.c_str(), final_path.c_str()) != 0) written = fail(errno_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

void remove_part_record(const std::filesystem::path& archive) {
  ::unlink(part_record_path(archive).c_str());
}

Result<std::uint64_t> open_kept_part(const std::filesystem::path& archive, int& fd,
                                     const std::function<void(std::span<const char>)>& feed) {
  // Opened for writing too, because the caller appends through this same descriptor, which it owns
  // and must close after a success.
  fd = open_own_file(archive, O_RDWR);
  if (fd < 0) return fail(errno_text(errno));
  std::uint64_t size = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno. Chunks may already have gone to `feed` by
      // now, so a hash built from them covers only a beginning of the file.
      const int err = errno;
      ::close(fd);
      fd = -1;
      return fail(errno_text(err));
    }
    if (n == 0) return size;
    feed(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
}

std::optional<std::string> validator_of(const http::Response& response) {
  // A weak ETag such as W/"abc" is passed over and Last-Modified is tried instead.
  if (const auto etag = response.header("etag"); etag && !etag->empty() && !etag->starts_with("W/"))
    return std::string(*etag);
  if (const auto modified = response.header("last-modified"); modified && !modified->empty())
    return std::string(*modified);
  return std::nullopt;
}

bool accepts_byte_ranges(const http::Response& response) {
  const auto value = response.header("accept-ranges");
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // The header is a comma-separated list, compared without regard to case. Without a comma,
    // substr takes all that remains.
    if (iequals(trim(rest.substr(0, comma)), "bytes")) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<http::Header> continuation_headers(std::uint64_t offset, const std::string& validator) {
  // An offset of 1000 gives "bytes=1000-". If the validator no longer matches, If-Range makes the
  // server send the whole file with status 200, which continues_part refuses.
  return {{"Range", "bytes=" + std::to_string(offset) + "-"}, {"If-Range", validator}};
}

bool continues_part(const http::Response& response, std::uint64_t offset, std::uint64_t total) {
  if (response.status != 206) return false;
  const auto value = response.header("content-range");
  if (!value) return false;
  std::string_view text = trim(*value);
  if (text.size() < 6 || !iequals(text.substr(0, 6), "bytes ")) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-'), slash = text.find('/');
  // The slash must follow the dash, or the length computed for the last position below would wrap
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  const auto first = parse_number(text.substr(0, dash));
  const auto last = parse_number(text.substr(dash + 1, slash - dash - 1));
  const auto whole = parse_number(text.substr(slash + 1));
  // With offset 1000 and total 5000, "bytes 1000-4999/5000" passes, while "bytes 1000-1999/5000"
  // stops short and is refused. Testing total > 0 first keeps total - 1 from wrapping.
  return first && last && whole && *first == offset && *whole == total && total > 0 &&
         *last == total - 1;
}

}  // namespace meridane
