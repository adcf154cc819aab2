/*
 * Checks parsed JSON one step at a time and turns each refusal into a Result whose error says what
 * was wrong. The order of calls matters: unsigned_member and string_member look their key up with
 * at(), which throws when it is absent, so only_keys has to accept the object first.
 */
#include "product/json_members.hpp"

#include <algorithm>

namespace meridane {

Result<void> only_keys(const Json& object, std::initializer_list<std::string_view> keys,
                       const std::string& where) {
  if (!object.is_object()) return fail(where + ": not an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return fail(where + ": unknown member \"" + key + "\"");
  }
  // No unknown member is left by now, so this second pass makes the two key sets equal.
  for (std::string_view key : keys) {
    if (!object.contains(key)) return fail(where + ": missing \"" + std::string(key) + "\"");
  }
  return {};
}

Result<std::uint64_t> unsigned_member(const Json& object, std::string_view key,
                                      const std::string& where) {
  const Json& value = object.at(key);
  // Text gives unsigned numbers; a document built in code may hold signed ones.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
    return fail(where + ": \"" + std::string(key) + "\" is not a count");
  // The value is zero or more here, so the conversion keeps it; a stored -1 would have become 2^64
  // - 1.
  return value.get<std::uint64_t>();
}

Result<std::string> string_member(const Json& object, std::string_view key,
                                  const std::string& where) {
  const Json& value = object.at(key);
  if (!value.is_string()) return fail(where + ": \"" + std::string(key) + "\" is not a string");
  return value.get<std::string>();
}

Result<void> check_format(const Json& json, std::string_view format, int version) {
  // value() throws on anything but an object, hence the test before it. An absent member reads as
  // null, which equals no string, so it fails like a wrong one.
  if (!json.is_object() || json.value("format", Json()) != format)
    return fail("not a " + std::string(format));
  if (json.value("version", Json()) != version)
    return fail(std::string(format) + ": unsupported version (expected " + std::to_string(version) +
                ")");
  return {};
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace meridane
