/*
 * Checks, repairs and trims UTF-8 text, with small helpers for ASCII case and errno texts.
 * Validation, lossy conversion and trimming all step through the bytes with decode, which reports
 * either a code point or the length of an ill-formed piece. That length is at least 1, so the
 * forward loops always advance.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace meridane {
namespace {

struct Decoded {
  char32_t code;    // valid only when ok
  std::size_t len;  // bytes consumed (the maximal subpart when !ok)
  bool ok;
};

// Well-formed UTF-8 byte sequences as the Unicode standard tabulates them.
Decoded decode(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  // Read without a bounds check: callers must pass an index below s.size().
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t code = 0;
  // C0 and C1 are left to the error branch because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0Fu;
    // Four lead bytes narrow the range of the second byte: E0 and F0 to bar overlong forms, ED to
    // bar the surrogates, F4 to stop at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {0, len, false};
    const std::uint8_t b = byte(i + len);
    const std::uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so it is decoded afresh next: E2 82 41 fails with length
    // 2, then gives the letter A.
    if (b < l || b > h) return {0, len, false};
    code = (code << 6) | (b & 0x3Fu);
    ++len;
  }
  return {code, len, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    i += d.len;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (!d.ok || !is_white_space(d.code)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode(text, start);
    // For "a" followed by U+3000, end is 4 and start steps back from 3 to 1; length 3 reaches end
    // exactly, so end becomes 1. A sequence that stops short of end leaves stray bytes there,
    // which ends the trim.
    if (!d.ok || start + d.len != end || !is_white_space(d.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace meridane
