// The manifest reader on arbitrary bytes. It must never crash, and it answers either a manifest
// or a description that names the place in the text. The answer is checked against a second
// reader written the plain way, over the whole parsed document, so that the streaming reader's
// bookkeeping (skipped values, aliases, duplicates, types) is held to the format and not only
// to itself. What is accepted must survive being written in full and read again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "suite/manifest.hpp"

namespace {

using meridane::Json;
using Dom = nlohmann::json;

[[noreturn]] void broken(const char* property, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

struct Member {
  const char* name;
  const char* alias;
};
constexpr std::array<Member, 14> kMembers{{
    {"version", nullptr},
    {"release_date", nullptr},
    {"critical", nullptr},
    {"message", nullptr},
    {"download_url", "url"},
    {"windows_download_url", "windows_url"},
    {"windows_version", nullptr},
    {"windows_message", nullptr},
    {"sha256_mac", nullptr},
    {"sha256_windows", nullptr},
    {"update_url", nullptr},
    {"windows_update_url", nullptr},
    {"sha256_update_mac", nullptr},
    {"sha256_update_windows", nullptr},
}};
constexpr std::array<Member, 4> kEntries{{
    {"torvane", nullptr},
    {"brisnel", nullptr},
    {"quilmet", nullptr},
    {"launcher", "meridane-launcher"},
}};

template <std::size_t N>
const Member* lookup(const std::array<Member, N>& table, std::string_view key) {
  for (const Member& m : table)
    if (key == m.name || (m.alias != nullptr && key == m.alias)) return &m;
  return nullptr;
}

// No member of the format is a number, so what a number holds never matters, however large it
// is: the plain reader sees every well-formed number outside strings as a 0 of the same length.
std::string zero_numbers(std::string_view text) {
  std::string out(text);
  bool in_string = false, escaped = false;
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (in_string) {
      in_string = escaped || c != '"';
      escaped = !escaped && c == '\\';
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < out.size() &&
           std::string_view("0123456789+-.eE").find(out[end]) != std::string_view::npos)
      ++end;
    const std::string token = out.substr(i, end - i);
    // Well-formed by the JSON grammar, which cutting every run of digits to its first two keeps
    // (leading zeros included) while bringing any value within a double's range.
    std::string shrunk;
    for (std::size_t j = 0; j < token.size(); ++j) {
      auto digit = [&](std::size_t k) { return token[k] >= '0' && token[k] <= '9'; };
      if (digit(j) && j >= 2 && digit(j - 1) && digit(j - 2)) continue;
      shrunk += token[j];
    }
    const bool well_formed =
        !Dom::parse(shrunk, nullptr, /*allow_exceptions=*/false).is_discarded();
    if (well_formed) {
      out[i] = '0';
      for (std::size_t j = i + 1; j < end; ++j) out[j] = ' ';
    }
    i = end;
  }
  return out;
}

// The format read the plain way: the whole document first, then its two levels. Duplicates are
// lost in a document, so they are caught while it is built.
std::optional<Json> reference_read(std::string_view raw) {
  const std::string zeroed = zero_numbers(raw);
  const std::string_view text = zeroed;
  bool duplicate = false;
  std::string top_key;  // the last key of the manifest object
  std::set<std::string> entries_seen, members_seen;
  auto watch = [&](int depth, Dom::parse_event_t event, Dom& parsed) {
    if (event == Dom::parse_event_t::object_start && depth == 1) members_seen.clear();
    if (event != Dom::parse_event_t::key) return true;
    const std::string key = parsed.get<std::string>();
    if (depth == 1) {
      top_key = key;
      if (const Member* e = lookup(kEntries, key); e && !entries_seen.insert(e->name).second)
        duplicate = true;
    } else if (depth == 2 && lookup(kEntries, top_key) != nullptr) {
      if (const Member* m = lookup(kMembers, key); m && !members_seen.insert(m->name).second)
        duplicate = true;
    }
    return true;
  };
  const Dom doc = Dom::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  Json out = Json::object();
  for (const Member& e : kEntries) out[e.name] = nullptr;
  for (const auto& [key, value] : doc.items()) {
    const Member* e = lookup(kEntries, key);
    if (e == nullptr || value.is_null()) continue;
    if (!value.is_object()) return std::nullopt;
    Json entry = Json::object();
    for (const Member& m : kMembers) entry[m.name] = nullptr;
    for (const auto& [mkey, mvalue] : value.items()) {
      const Member* m = lookup(kMembers, mkey);
      if (m == nullptr || mvalue.is_null()) continue;
      const bool is_critical = std::string_view(m->name) == "critical";
      if (is_critical ? !mvalue.is_boolean() : !mvalue.is_string()) return std::nullopt;
      entry[m->name] = mvalue;
    }
    if (!entry["version"].is_string()) return std::nullopt;
    out[e->name] = std::move(entry);
  }
  return out;
}

void check_written_form(const Json& form) {
  if (!form.is_object() || form.size() != kEntries.size()) broken("four members", form.dump());
  std::size_t i = 0;
  for (const auto& [key, entry] : form.items()) {
    if (key != kEntries[i++].name) broken("members in order", form.dump());
    if (entry.is_null()) continue;
    if (!entry.is_object() || entry.size() != kMembers.size()) broken("fourteen members");
    std::size_t j = 0;
    for (const auto& [mkey, value] : entry.items()) {
      if (mkey != kMembers[j++].name) broken("entry members in order", form.dump());
      (void)value;
    }
    if (!entry.at("version").is_string()) broken("version is text", form.dump());
  }
}

void check_message(std::string_view text, const std::string& message) {
  if (message.find("line ") == std::string::npos || message.find("column ") == std::string::npos)
    broken("the description names the place", message);
  // The page shows the message; a text that was valid UTF-8 must give one that still is.
  if (meridane::is_valid_utf8(text) && !meridane::is_valid_utf8(message))
    broken("the description is text", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = meridane::parse_remote_versions(text);
  const std::optional<Json> expected = reference_read(text);
  if (parsed.has_value() != expected.has_value()) {
    broken(
        parsed ? "accepted what the plain reader refuses" : "refused what the plain reader accepts",
        parsed ? std::string_view{} : std::string_view(parsed.error()));
  }
  if (!parsed) {
    check_message(text, parsed.error());
    // The command reads the body as text first; its message must be text as well.
    if (!meridane::is_valid_utf8(text)) {
      const std::string decoded = meridane::lossy_utf8(text);
      if (auto again = meridane::parse_remote_versions(decoded); !again)
        check_message(decoded, again.error());
    }
    return 0;
  }

  const Json form = meridane::to_json(*parsed);
  check_written_form(form);
  if (form != *expected) broken("same manifest as the plain reader", form.dump());
  const std::string written = form.dump();
  const auto reread = meridane::parse_remote_versions(written);
  if (!reread) broken("the written form reads back", reread.error());
  if (meridane::to_json(*reread) != form) broken("the written form is a fixed point", written);
  return 0;
}
