#pragma once
// Text helpers shared by every layer: UTF-8, ASCII case, system error texts.

#include <string>
#include <string_view>

namespace meridane {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// ASCII case folding, for protocol words (schemes, header names, file extensions). Other bytes,
// UTF-8 included, stay as they are.
char ascii_lower(char c);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The C library's text for an errno value.
std::string errno_text(int err);

}  // namespace meridane
