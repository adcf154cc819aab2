/*
 * Turns the configured key text into raw Ed25519 keys and keeps the last verified manifest for
 * reuse. Items are trimmed, decoded and checked for length one after another, and the first bad
 * one fails the whole list. The remembered manifest is written and read under one mutex, so a
 * reader gets text and times that belong together.
 */
#include "product/update_keys.hpp"

#include <openssl/evp.h>

namespace meridane {
namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut here: a 44-character
  // key with one "=" decodes to 33 bytes and leaves 32.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Result<UpdateKeys> parse_update_keys(std::string_view text) {
  UpdateKeys parsed;
  if (trim_spaces(text).empty()) return parsed;
  parsed.enabled = true;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim_spaces(text.substr(0, comma));
    const auto raw = decode_base64(item);
    if (!raw || raw->size() != UpdateKey{}.size())
      return fail("not an Ed25519 public key: \"" + std::string(item) + "\"");
    UpdateKey key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    parsed.keys.push_back(key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parsed;
}

void VerifiedManifests::remember(std::string text, std::int64_t verified_at, std::int64_t expires) {
  std::lock_guard lock(mutex_);
  last_ = Entry{std::move(text), verified_at, expires};
}

std::optional<VerifiedManifests::Entry> VerifiedManifests::recent(std::int64_t now) const {
  std::lock_guard lock(mutex_);
  // A clock set back before the verification also ends reuse. Verified at 1000 with expiry 1200,
  // the entry is given up to 1199; with a later expiry, up to 1300 inclusive.
  if (!last_ || now < last_->verified_at || now - last_->verified_at > kReuseSeconds ||
      now >= last_->expires)
    return std::nullopt;
  return last_;
}

}  // namespace meridane
