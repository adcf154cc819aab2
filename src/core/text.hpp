#pragma once
// UTF-8 helpers shared by the commands.

#include <string>
#include <string_view>

namespace meridane {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace meridane
