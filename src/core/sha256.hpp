#pragma once
// SHA-256 over bytes given piece by piece, in lower-case hexadecimal: the digests the manifest,
// the delta index and the file lists publish.

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace meridane {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; empty when OpenSSL failed, which no published digest
  // matches. Ends the hash: a second call gives nothing.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace meridane
