#pragma once
// Publisher keys made in the test with OpenSSL, and manifests signed with them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "product/update_keys.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace meridane::test {

class SigningKey {
 public:
  SigningKey();  // a fresh Ed25519 key pair
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  UpdateKey public_key() const;
  std::string public_base64() const;
  // The base64 of the Ed25519 signature of the exact bytes.
  std::string sign(std::string_view bytes) const;

 private:
  EVP_PKEY* key_;
};

std::string base64(std::string_view bytes);

// Signing on, with these keys.
UpdateKeys keys_of(std::initializer_list<const SigningKey*> keys);

// A manifest body with the two members a signed one carries, before the rest of `members` (the
// text between the braces of a JSON object, without them; may be empty).
std::string signed_body(long long serial, long long expires, std::string_view members);

}  // namespace meridane::test
