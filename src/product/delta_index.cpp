/*
 * Converts the delta index between its JSON text and a DeltaIndex, refusing on the way in whatever
 * departs from the format. Reading goes from the parsed text through index_of, which hands the
 * nested objects to described and indexed_patch. Each object has its member names checked before a
 * value is fetched, because the at() calls that follow rely on the member being there. The first
 * failure ends the reading, and its text says which part was refused. Writing builds the same
 * shape with its members in a fixed order.
 */
#include "product/delta_index.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace meridane {
namespace {

// What a reading step gives: the value, or why the index is refused.
template <class T>
using Read = Result<T>;

// The two passes together demand exactly `names`: the first refuses extras, the second absences.
Result<void> only_members(const Json& object, std::initializer_list<std::string_view> names,
                          std::string_view where) {
  if (!object.is_object()) return fail(std::string(where) + " is not an object");
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(names, key) == names.end())
      return fail(std::string(where) + " has an unknown member \"" + key + "\"");
  }
  for (const std::string_view name : names) {
    if (!object.contains(std::string(name)))
      return fail(std::string(where) + " has no \"" + std::string(name) + "\"");
  }
  return {};
}

// The member must exist, so callers run only_members first; an empty string is refused like a
// wrong type.
Read<std::string> text(const Json& object, const char* name, std::string_view where) {
  const Json& value = object.at(name);
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    return fail(std::string(where) + ": \"" + name + "\" is not a text");
  return value.get<std::string>();
}

// Upper-case digits are refused, so a digest has one spelling and can be compared as plain text.
bool is_digest(std::string_view hex) {
  return hex.size() == 64 && std::ranges::all_of(hex, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads the url, size and sha256 of `object`, whose members must be exactly `names`.
Read<DescribedFile> described(const Json& object, std::initializer_list<std::string_view> names,
                              const std::string& where) {
  if (auto members = only_members(object, names, where); !members) return fail(members.error());
  auto url = text(object, "url", where);
  if (!url) return fail(url.error());
  const Json& size = object.at("size");
  // Refuses negatives and fractions, and also 18446744073709551616, which the parser holds as a
  // floating-point number because it exceeds 64 bits.
  if (!size.is_number_unsigned()) return fail(where + ": \"size\" is not a number of bytes");
  auto sha256 = text(object, "sha256", where);
  if (!sha256 || !is_digest(*sha256)) return fail(where + ": \"sha256\" is not a SHA-256");
  return DescribedFile{std::move(*url), size.get<std::uint64_t>(), std::move(*sha256)};
}

Read<IndexedPatch> indexed_patch(const Json& object, std::size_t position) {
  const std::string where = "patch set " + std::to_string(position + 1);
  // Runs first because its member check also covers "from" and "files", which are read below;
  // `where` counts from 1, so patches[0] is "patch set 1".
  auto patch = described(object, {"from", "files", "url", "size", "sha256"}, where);
  if (!patch) return fail(patch.error());
  auto from = text(object, "from", where);
  if (!from) return fail(from.error());
  auto files = described(object.at("files"), {"url", "size", "sha256"}, where + "'s list");
  if (!files) return fail(files.error());
  return IndexedPatch{std::move(*from), std::move(*files), std::move(*patch)};
}

Read<DeltaIndex> index_of(const Json& json) {
  if (auto members = only_members(json, {"format", "version", "to", "files", "patches"}, "it");
      !members)
    return fail(members.error());
  const Json& format = json.at("format");
  if (!format.is_string() || format.get_ref<const std::string&>() != kDeltaIndexFormat)
    return fail("another format");
  const Json& version = json.at("version");
  // The type test matters: 1.0 would compare equal to 1.
  if (!version.is_number_unsigned() || version != kDeltaIndexVersion)
    return fail("another version of the format");
  auto to = text(json, "to", "it");
  if (!to) return fail(to.error());
  auto files = described(json.at("files"), {"url", "size", "sha256"}, "its list");
  if (!files) return fail(files.error());
  DeltaIndex index{std::move(*to), std::move(*files), {}};
  const Json& patches = json.at("patches");
  if (!patches.is_array()) return fail("\"patches\" is not a list");
  for (std::size_t i = 0; i < patches.size(); ++i) {
    auto patch = indexed_patch(patches[i], i);
    if (!patch) return fail(patch.error());
    // Searches only the patch sets accepted so far, so the second of two with the same "from" is
    // the one refused.
    if (index.from(patch->from) != nullptr) return fail("two patch sets from " + patch->from);
    index.patches.push_back(std::move(*patch));
  }
  return index;
}

// Written in the order people read it: what, then the files.
using OrderedJson = nlohmann::ordered_json;

OrderedJson described_json(const DescribedFile& file) {
  return {{"url", file.url}, {"size", file.size}, {"sha256", file.sha256}};
}

}  // namespace

const IndexedPatch* DeltaIndex::from(std::string_view version) const {
  // Versions match as exact text, so "1.2" does not find "1.2.0". The pointer returned refers into
  // `patches` and lasts only while that vector is unchanged.
  const auto found = std::ranges::find(patches, version, &IndexedPatch::from);
  return found == patches.end() ? nullptr : &*found;
}

Result<DeltaIndex> parse_delta_index(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which becomes an ordinary
  // failure.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return fail("not JSON");
  return index_of(json);
}

std::string delta_index_text(const DeltaIndex& index) {
  OrderedJson patches = OrderedJson::array();
  for (const IndexedPatch& patch : index.patches) {
    OrderedJson entry = {{"from", patch.from}, {"files", described_json(patch.files)}};
    // Puts the patch set's url, size and sha256 directly beside "from" and "files", the flat shape
    // indexed_patch reads.
    entry.update(described_json(patch.patch));
    patches.push_back(std::move(entry));
  }
  const OrderedJson json = {{"format", kDeltaIndexFormat},
                            {"version", kDeltaIndexVersion},
                            {"to", index.to},
                            {"files", described_json(index.files)},
                            {"patches", std::move(patches)}};
  return json.dump(2) + "\n";
}

}  // namespace meridane
