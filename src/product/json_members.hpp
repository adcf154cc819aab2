#pragma once
// The members of the delta documents that arrive from the network (a file list, a patch set's
// index), read one way: each member is checked for its type before it is used, and any member the
// format does not name is refused rather than ignored.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace meridane {

// `object` holds exactly `keys`, no fewer and no more. `where` starts each error.
[[nodiscard]] Result<void> only_keys(const Json& object,
                                     std::initializer_list<std::string_view> keys,
                                     const std::string& where);

// The members that only_keys has seen present, of the type they must have.
[[nodiscard]] Result<std::uint64_t> unsigned_member(const Json& object, std::string_view key,
                                                    const std::string& where);
[[nodiscard]] Result<std::string> string_member(const Json& object, std::string_view key,
                                                const std::string& where);

// The document's "format" is `format` and its "version" is `version`.
[[nodiscard]] Result<void> check_format(const Json& json, std::string_view format, int version);

// 64 lowercase hex digits: the only form a SHA-256 takes in these documents.
bool is_hex_digest(std::string_view text);

}  // namespace meridane
