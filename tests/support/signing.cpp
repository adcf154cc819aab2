/*
 * Generates Ed25519 keys, signs byte strings with them and builds the key lists and JSON bodies
 * that go with such signatures. Signatures leave as base64 of their raw 64 bytes. OpenSSL failures
 * in key generation, public key export or signing become exceptions.
 */
#include "support/signing.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace meridane::test {

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

UpdateKey SigningKey::public_key() const {
  UpdateKey out{};
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key_, out.data(), &size) != 1 || size != out.size())
    throw std::runtime_error("no raw public key");
  return out;
}

std::string SigningKey::public_base64() const {
  const UpdateKey raw = public_key();
  return base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string SigningKey::sign(std::string_view bytes) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t size = sig.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
  // one-shot call.
  const bool ok =
      md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) == 1 &&
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || size != 64) throw std::runtime_error("Ed25519 signing failed");
  return base64(sig);
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 64 bytes need 66 / 3 * 4 + 1 = 89, and the resize cuts that to 88.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

UpdateKeys keys_of(std::initializer_list<const SigningKey*> keys) {
  UpdateKeys out{.enabled = true, .keys = {}};
  for (const SigningKey* k : keys) out.keys.push_back(k->public_key());
  return out;
}

// Members are inserted as they stand, without escaping: serial 7, expires 100 and members "a":1
// give {"serial":7,"expires":100,"a":1}.
std::string signed_body(long long serial, long long expires, std::string_view members) {
  std::string body =
      "{\"serial\":" + std::to_string(serial) + ",\"expires\":" + std::to_string(expires);
  if (!members.empty()) {
    body += ',';
    body += members;
  }
  return body + "}";
}

}  // namespace meridane::test
