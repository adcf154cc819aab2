// The bare reference: one libcurl GET that writes every chunk to a file and feeds it to SHA-256,
// with nothing else. Prints the digest.
//   meridane-bench-download-reference URL CA_FILE TARGET

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct Sink {
  int fd;
  EVP_MD_CTX* sha;
  bool ok = true;
};

// A single write may take only part of the chunk, so the loop carries on from done until all of it
// is in the file. Returning 0 for a chunk that has bytes tells libcurl that the callback failed,
// and curl_easy_perform then ends with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  for (size_t done = 0; done < bytes;) {
    const ssize_t n = ::write(sink.fd, data + done, bytes - done);
    if (n < 0) return 0;
    done += static_cast<size_t>(n);
  }
  EVP_DigestUpdate(sink.sha, data, bytes);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL CA_FILE TARGET\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Sink sink{::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), EVP_MD_CTX_new()};
  if (sink.fd < 0) return 1;
  EVP_DigestInit_ex(sink.sha, EVP_sha256(), nullptr);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // No option set here makes libcurl treat an HTTP error as a failure, so a 404 page still gives
  // CURLE_OK and the status has to be tested too. close is checked because it can report a write
  // error that no earlier write showed.
  if (rc != CURLE_OK || status != 200 || ::close(sink.fd) != 0) {
    std::fprintf(stderr, "reference: %s, status %ld\n", curl_easy_strerror(rc), status);
    return 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(sink.sha, digest, &size);
  for (unsigned int i = 0; i < size; ++i) std::printf("%02x", digest[i]);
  std::printf("\n");
  EVP_MD_CTX_free(sink.sha);
  return 0;
}
