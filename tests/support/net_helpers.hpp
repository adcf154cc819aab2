#pragma once
// Small helpers for the network tests.

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace meridane::test {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// Bytes that differ from one position to the next, so a lost or repeated piece changes the hash.
inline std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// The payload of an install-progress event as the sink records it.
inline std::string progress_payload(std::string_view app_id, std::string_view status,
                                    int progress) {
  return R"({"app_id":")" + std::string(app_id) + R"(","status":")" + std::string(status) +
         R"(","progress":)" + std::to_string(progress) + "}";
}

// The lines of a captured standard error, without their line feeds.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace meridane::test
