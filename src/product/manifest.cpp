#include "product/manifest.hpp"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include <openssl/crypto.h>
#include "core/text.hpp"
#include "product/catalogue.hpp"

namespace meridane {
namespace {

using TextMember = std::optional<std::string> RemoteVersionInfo::*;

struct MemberSpec {
  std::string_view name;
  std::string_view alias;  // empty when the member has a single name
  TextMember text;         // null for `version`, `critical` and the sizes, typed apart
};

constexpr std::size_t kVersion = 0;
constexpr std::size_t kCritical = 2;
constexpr std::size_t kSizeDelta = 16;

// In the order they are written back.
// The page is shown the first kShownMembers; the others serve the native side alone.
constexpr std::size_t kShownMembers = 14;
constexpr std::array<MemberSpec, 17> kMembers{{
    {"version", "", nullptr},
    {"release_date", "", &RemoteVersionInfo::release_date},
    {"critical", "", nullptr},
    {"message", "", &RemoteVersionInfo::message},
    {"download_url", "url", &RemoteVersionInfo::download_url},
    {"windows_download_url", "windows_url", &RemoteVersionInfo::windows_download_url},
    {"windows_version", "", &RemoteVersionInfo::windows_version},
    {"windows_message", "", &RemoteVersionInfo::windows_message},
    {"sha256_mac", "", &RemoteVersionInfo::sha256_mac},
    {"sha256_windows", "", &RemoteVersionInfo::sha256_windows},
    {"update_url", "", &RemoteVersionInfo::update_url},
    {"windows_update_url", "", &RemoteVersionInfo::windows_update_url},
    {"sha256_update_mac", "", &RemoteVersionInfo::sha256_update_mac},
    {"sha256_update_windows", "", &RemoteVersionInfo::sha256_update_windows},
    {"delta_url_mac", "", &RemoteVersionInfo::delta_url_mac},
    {"sha256_delta_mac", "", &RemoteVersionInfo::sha256_delta_mac},
    {"size_delta_mac", "", nullptr},
}};

using EntrySlot = std::optional<RemoteVersionInfo> RemoteVersions::*;

struct EntrySpec {
  std::string_view name;
  std::string_view alias;
  EntrySlot slot;
};

constexpr std::array<EntrySpec, 4> kEntries{{
    {"torvane", "", &RemoteVersions::torvane},
    {"brisnel", "", &RemoteVersions::brisnel},
    {"quilmet", "", &RemoteVersions::quilmet},
    {"launcher", "meridane-launcher", &RemoteVersions::launcher},
}};

template <class Spec, std::size_t N>
int find_spec(const std::array<Spec, N>& specs, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == specs[i].name || (!specs[i].alias.empty() && key == specs[i].alias))
      return static_cast<int>(i);
  }
  return -1;
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// An input iterator that counts what the JSON reader consumes, so that every event of the
// reader can be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

using ReaderJson = nlohmann::json;

// A number too large for a double, by its place in the text.
struct HugeNumber {
  std::size_t start;
  std::size_t end;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The number grammar of JSON, whole token.
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool overflows_double(std::string_view token) {
  // The reader converts with strtod as well; the C locale keeps "." the decimal point whatever
  // the window toolkit set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(token);
  return std::isinf(strtod_l(text.c_str(), nullptr, c_locale));
}

// Every number outside strings that the JSON reader would refuse as too large. The reader stops
// on such a number wherever it stands, even under a key nobody reads; since no member of the
// manifest holds one that large, it is handed a 0 in its place and refused later only where it
// matters.
std::vector<HugeNumber> huge_numbers(std::string_view text) {
  std::vector<HugeNumber> found;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    std::size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    if (is_json_number(token) && overflows_double(token)) found.push_back({i, end});
    i = end - 1;
  }
  return found;
}

// Reads the two levels of the manifest straight from the reader's events, checking names,
// duplicates and types as they come; values under unknown keys are skipped whatever they hold.
class ManifestReader {
 public:
  // `text` is what the reader reads; `huge` are the numbers that were replaced in it, and
  // `original` still holds them.
  ManifestReader(std::string_view text, const std::size_t& consumed,
                 std::span<const HugeNumber> huge, std::string_view original)
      : text_(text), consumed_(consumed), huge_(huge), original_(original) {}

  RemoteVersions take() { return std::move(out_); }
  const std::optional<std::string>& error() const { return error_; }

  bool null() {
    return scalar("null", text_end(), [] { return false; });
  }
  bool boolean(bool value) {
    return scalar("boolean", text_end(), [&] {
      if (depth_ != 2 || member_ != static_cast<int>(kCritical)) return false;
      entry_.critical = value;
      return true;
    });
  }
  bool number_integer(ReaderJson::number_integer_t) { return number(); }
  bool number_unsigned(ReaderJson::number_unsigned_t value) {
    if (skip_ == 0 && depth_ == 2 && member_ == static_cast<int>(kSizeDelta) && !replaced()) {
      entry_.size_delta_mac = value;
      return true;
    }
    return number();
  }
  bool number_float(ReaderJson::number_float_t, const ReaderJson::string_t&) { return number(); }
  bool string(ReaderJson::string_t& value) {
    return scalar("string", text_end(), [&] {
      if (depth_ != 2 || member_ == static_cast<int>(kCritical) ||
          member_ == static_cast<int>(kSizeDelta))
        return false;
      if (member_ == static_cast<int>(kVersion)) {
        entry_.version = std::move(value);
        has_version_ = true;
      } else {
        entry_.*(kMembers[static_cast<std::size_t>(member_)].text) = std::move(value);
      }
      return true;
    });
  }
  bool binary(ReaderJson::binary_t&) {
    return scalar("binary", text_end(), [] { return false; });
  }

  bool start_object(std::size_t) {
    if (skip_ > 0 || ignored_here()) return ++skip_, true;
    if (depth_ == 0) return depth_ = 1, true;
    if (depth_ == 1) {
      depth_ = 2;
      entry_ = {};
      has_version_ = false;
      members_seen_ = {};
      return true;
    }
    return type_error("object", text_end());
  }
  bool start_array(std::size_t) {
    if (skip_ > 0 || ignored_here()) return ++skip_, true;
    return type_error("array", text_end());
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    if (depth_ == 2) {
      depth_ = 1;
      const EntrySpec& spec = kEntries[static_cast<std::size_t>(app_)];
      if (!has_version_) {
        return fail_at("missing member \"version\" in \"" + std::string(spec.name) + "\"",
                       text_end());
      }
      out_.*(spec.slot) = std::move(entry_);
      app_ = -1;
      return true;
    }
    depth_ = 0;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) --skip_;
    return true;
  }

  bool key(ReaderJson::string_t& key) {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      app_ = find_spec(kEntries, key);
      if (app_ < 0) return true;
      if (apps_seen_[static_cast<std::size_t>(app_)])
        return duplicate(kEntries[static_cast<std::size_t>(app_)].name, key, "");
      apps_seen_[static_cast<std::size_t>(app_)] = true;
      return true;
    }
    member_ = find_spec(kMembers, key);
    if (member_ < 0) return true;
    if (members_seen_[static_cast<std::size_t>(member_)]) {
      return duplicate(kMembers[static_cast<std::size_t>(member_)].name, key,
                       kEntries[static_cast<std::size_t>(app_)].name);
    }
    members_seen_[static_cast<std::size_t>(member_)] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const ReaderJson::exception& ex) {
    // The reader's own text, without its "[json.exception.parse_error.101] " tag.
    std::string what = ex.what();
    if (const auto close = what.find("] "); what.starts_with("[") && close != std::string::npos)
      what.erase(0, close + 2);
    // A number too large for a double is refused without saying where; place it like the rest.
    if (dynamic_cast<const ReaderJson::out_of_range*>(&ex) != nullptr) what += at(number_end());
    // The reader quotes the last bytes it read, which can stop inside a multi-byte character;
    // the page gets text.
    error_ = lossy_utf8(what);
    return false;
  }

 private:
  // True when the value about to start belongs to a key that is not read.
  bool ignored_here() const { return (depth_ == 1 && app_ < 0) || (depth_ == 2 && member_ < 0); }

  // Checks and stores a value that is not a container; `end` is where it ends in the text.
  template <class Store>
  bool scalar(std::string_view type, std::size_t end, Store store) {
    if (skip_ > 0 || ignored_here()) return true;
    if (type == "null" && (depth_ == 1 || (depth_ == 2 && member_ != static_cast<int>(kVersion))))
      return true;  // an absent entry or member may be written as null
    if (store()) return true;
    return type_error(type, end);
  }

  bool number() {
    const std::size_t end = number_end();
    if (skip_ == 0 && !ignored_here()) {
      // A replaced number reads as a 0 of one character; where a member was expected, it is
      // refused as the reader would have refused it.
      for (const HugeNumber& h : huge_) {
        if (h.start + 1 != end) continue;
        return fail_at("number overflow parsing '" +
                           std::string(original_.substr(h.start, h.end - h.start)) + "'",
                       h.end);
      }
    }
    return scalar("number", end, [] { return false; });
  }

  // True when the number just read stands in for one too large for a double.
  bool replaced() const {
    const std::size_t end = number_end();
    return std::any_of(huge_.begin(), huge_.end(),
                       [end](const HugeNumber& h) { return h.start + 1 == end; });
  }

  // Where the number just read ends: the reader has already taken the character after it when
  // one follows.
  std::size_t number_end() const {
    std::size_t end = text_end();
    if (end > 0 && !is_number_char(text_[end - 1])) --end;
    return end;
  }

  std::size_t text_end() const { return std::min(consumed_, text_.size()); }

  std::string at(std::size_t end) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + ", column " + std::to_string(end - line_start);
  }

  bool fail_at(std::string description, std::size_t end) {
    error_ = std::move(description) + at(end);
    return false;
  }

  bool type_error(std::string_view found, std::size_t end) {
    if (depth_ == 0)
      return fail_at("invalid type: " + std::string(found) + ", expected object", end);
    if (depth_ == 1) {
      return fail_at("invalid type for member \"" +
                         std::string(kEntries[static_cast<std::size_t>(app_)].name) +
                         "\": " + std::string(found) + ", expected object or null",
                     end);
    }
    const MemberSpec& spec = kMembers[static_cast<std::size_t>(member_)];
    const std::string expected = member_ == static_cast<int>(kCritical)  ? "boolean or null"
                                 : member_ == static_cast<int>(kVersion) ? "string"
                                 : member_ == static_cast<int>(kSizeDelta)
                                     ? "non-negative integer or null"
                                     : "string or null";
    return fail_at("invalid type for member \"" + std::string(spec.name) + "\" in \"" +
                       std::string(kEntries[static_cast<std::size_t>(app_)].name) +
                       "\": " + std::string(found) + ", expected " + expected,
                   end);
  }

  bool duplicate(std::string_view name, std::string_view given, std::string_view entry) {
    std::string description = "duplicate member \"" + std::string(name) + "\"";
    if (given != name) description += " (given as \"" + std::string(given) + "\")";
    if (!entry.empty()) description += " in \"" + std::string(entry) + "\"";
    return fail_at(std::move(description), text_end());
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::span<const HugeNumber> huge_;
  std::string_view original_;
  int depth_ = 0;    // 0 outside the manifest, 1 in its object, 2 in an entry
  int skip_ = 0;     // nesting inside a value that is not read
  int app_ = -1;     // entry of the last key at depth 1, -1 for an unknown key
  int member_ = -1;  // member of the last key at depth 2, -1 for an unknown key
  std::array<bool, kEntries.size()> apps_seen_{};
  std::array<bool, kMembers.size()> members_seen_{};
  RemoteVersionInfo entry_;
  bool has_version_ = false;
  RemoteVersions out_;
  std::optional<std::string> error_;
};

}  // namespace

Json to_json(const RemoteVersionInfo& info) {
  Json out = Json::object();
  for (std::size_t i = 0; i < kShownMembers; ++i) {
    const std::string name(kMembers[i].name);
    if (i == kVersion) {
      out[name] = info.version;
    } else if (i == kCritical) {
      out[name] = info.critical ? Json(*info.critical) : Json(nullptr);
    } else {
      out[name] = optional_json(info.*(kMembers[i].text));
    }
  }
  return out;
}

Json to_json(const RemoteVersions& versions) {
  Json out = Json::object();
  for (const EntrySpec& spec : kEntries) {
    const auto& entry = versions.*(spec.slot);
    out[std::string(spec.name)] = entry ? to_json(*entry) : Json(nullptr);
  }
  return out;
}

Result<RemoteVersions> parse_remote_versions(std::string_view text) {
  const std::vector<HugeNumber> huge = huge_numbers(text);
  std::string read = std::string(huge.empty() ? std::string_view{} : text);
  for (const HugeNumber& h : huge) {
    // Same length, so that lines and columns stay those of the text received.
    read[h.start] = '0';
    std::fill(read.begin() + static_cast<std::ptrdiff_t>(h.start + 1),
              read.begin() + static_cast<std::ptrdiff_t>(h.end), ' ');
  }
  const std::string_view input = huge.empty() ? text : std::string_view(read);
  std::size_t consumed = 0;
  ManifestReader reader(input, consumed, huge, text);
  const bool ok =
      ReaderJson::sax_parse(CountingIterator(input.data(), &consumed),
                            CountingIterator(input.data() + input.size(), &consumed), &reader);
  if (!ok) return fail(reader.error().value_or("unreadable JSON"));
  return reader.take();
}

const std::optional<RemoteVersionInfo>* find_app_entry(const RemoteVersions& versions,
                                                       std::string_view app_id) {
  if (find_suite_app(app_id) == nullptr) return nullptr;
  const int index = find_spec(kEntries, app_id);
  return index < 0 ? nullptr : &(versions.*kEntries[static_cast<std::size_t>(index)].slot);
}

bool lists_archive(const RemoteVersions& versions, std::string_view service_base,
                   std::string_view key, std::string_view url, std::string_view sha256) {
  const bool launcher = key == kLauncherKey;
  const std::optional<RemoteVersionInfo>* entry =
      launcher ? &versions.launcher : find_app_entry(versions, key);
  if (entry == nullptr || !entry->has_value()) return false;
  const RemoteVersionInfo& info = **entry;
  std::optional<std::string> listed_url = launcher ? info.update_url : info.download_url;
  if (!launcher && !listed_url)
    listed_url = std::string(service_base) + "/downloads/" + std::string(key) + "/macos";
  const std::optional<std::string>& listed_sha =
      launcher ? info.sha256_update_mac : info.sha256_mac;
  // The digest is compared in constant time: it is what the whole check rests on.
  return listed_url && listed_sha && *listed_url == url && listed_sha->size() == sha256.size() &&
         CRYPTO_memcmp(listed_sha->data(), sha256.data(), sha256.size()) == 0;
}

}  // namespace meridane
