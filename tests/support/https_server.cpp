/*
 * Runs a scripted HTTPS server on the loopback address whose replies can be cut, paced, stalled or
 * held, and a plain HTTP server that counts its requests. Handlers are registered by path;
 * dispatch records a request, finds its handler under the mutex and runs it unlocked. Bodies with
 * special timing go through set_body, whose provider httplib calls again and again with a growing
 * offset. The same mutex guards the handlers, the recorded requests and the stop and hold state.
 * The destructor must raise the stop flag before it stops the server, or blocked providers would
 * keep the workers busy.
 */
#include "support/https_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace meridane::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL or file step into an exception, so a broken setup ends here and not as a
// puzzling handshake error later.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  // No configuration database is attached, so the extension values must be complete in themselves.
  X509V3_set_ctx_nodb(&v3);
  // The issuer and subject are needed by values that are computed from a certificate, such as
  // "hash" and "keyid".
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes its own copy, so the extension is freed here. The -1 appends it after
  // those already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer_key` (self-signed when issuer is null).
CertPtr new_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 long serial, bool is_ca, const char* san) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The validity starts an hour in the past, so a clock that is slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Meridane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer. Its subject name must be filled in before this
  // point, since the issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // The identifier is a hash of the public key, so the key must already be set. The authority
  // identifier is taken from the issuer's one, which is why the CA gets this extension too.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers all the fields and extensions above. The call
  // returns the signature's size, or 0 when it fails.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "signature");
  return cert;
}

// A CA and two server identities, generated once per test process.
struct TestPki {
  KeyPtr ca_key, server_key;
  CertPtr ca, localhost, other_name;
  std::filesystem::path dir;
  std::filesystem::path ca_pem;

  TestPki() {
    ca_key = new_key();
    server_key = new_key();
    ca = new_cert("Meridane Test CA", ca_key.get(), nullptr, nullptr, 1, true, nullptr);
    localhost = new_cert("localhost", server_key.get(), ca.get(), ca_key.get(), 2, false,
                         "DNS:localhost,IP:127.0.0.1");
    // Signed by the same CA and using the same key as the localhost certificate, so its chain
    // verifies and only the host name is wrong for a client that connects to 127.0.0.1.
    other_name = new_cert("other.invalid", server_key.get(), ca.get(), ca_key.get(), 3, false,
                          "DNS:other.invalid");
    std::string tmpl = (std::filesystem::temp_directory_path() / "meridane-pki-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl then
    // holds the real folder name. The unique name keeps test processes that run side by side
    // apart.
    check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    dir = tmpl;
    ca_pem = dir / "ca.pem";
    FILE* f = std::fopen(ca_pem.c_str(), "w");
    check(f != nullptr, "ca.pem");
    PEM_write_X509(f, ca.get());
    std::fclose(f);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor at process
  // exit.
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The first caller builds the keys and certificates, and the language makes other threads wait
// until they are done. All servers of the process then share one CA, so one ca.pem fits them all.
TestPki& pki() {
  static TestPki instance;
  return instance;
}

constexpr const char* kWarmUpPath = "/.test-server-warm-up";

// Without a question mark find gives npos and substr keeps the whole target; "/a?x=1" becomes
// "/a".
std::string target_path(const std::string& target) { return target.substr(0, target.find('?')); }

// Applies status, extra headers and the framing; `provider` fills [offset, offset + length).
void set_body(
    httplib::Response& res, const HttpsServer::Reply& reply, std::uint64_t size,
    std::function<bool(std::size_t offset, std::size_t length, httplib::DataSink&)> provider) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  switch (reply.framing) {
    case HttpsServer::Framing::Length:
      if (size == 0) {
        // httplib takes a zero-length provider for one without length; an empty body is plain.
        res.set_content("", reply.content_type);
        break;
      }
      res.set_content_provider(static_cast<std::size_t>(size), reply.content_type, provider);
      break;
    case HttpsServer::Framing::Chunked:
    case HttpsServer::Framing::Close: {
      // With no length given, httplib keeps calling until done() is called, so the end has to be
      // found here. The inner provider still gets the number of bytes left, as it would with a
      // length.
      auto without_length = [provider, size](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
          sink.done();
          return true;
        }
        return provider(offset, static_cast<std::size_t>(size) - offset, sink);
      };
      if (reply.framing == HttpsServer::Framing::Chunked) {
        res.set_chunked_content_provider(reply.content_type, without_length);
      } else {
        res.set_content_provider(reply.content_type, without_length);
      }
      break;
    }
  }
}

// Accepts only an open-ended range: "bytes=400-" gives 400. "bytes=0-99", "bytes=-5", a list of
// ranges or no header at all give nullopt, and the caller then sends the whole body.
std::optional<std::uint64_t> range_start(const std::string& range) {
  static const std::string prefix = "bytes=";
  if (!range.starts_with(prefix) || !range.ends_with("-")) return std::nullopt;
  const std::string digits = range.substr(prefix.size(), range.size() - prefix.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

// serve_bytes and serve_file: the whole body or, when the reply allows ranges, the bytes from the
// requested start; and the connection dropped where the reply cuts.
void set_file_body(
    const httplib::Request& req, httplib::Response& res, HttpsServer::Reply reply,
    std::uint64_t size, std::function<void()> until_stop,
    std::function<bool(std::size_t offset, std::size_t length, httplib::DataSink&)> provider) {
  if (!reply.etag.empty()) reply.headers.emplace_back("ETag", reply.etag);
  std::uint64_t first = 0;
  if (reply.ranges) {
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    const auto from = range_start(req.get_header_value("Range"));
    // A missing If-Range counts as a match. A different tag means the client holds part of another
    // body, so it gets the whole body with the reply's own status.
    const bool same_file =
        !req.has_header("If-Range") || req.get_header_value("If-Range") == reply.etag;
    if (from && same_file && reply.status == 200) {
      // A start equal to the size is already out of range, since the last byte is at size - 1. The
      // 416 goes out without a body and reports the full size.
      if (*from >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      first = *from;
      reply.status = 206;
      // With 1000 bytes and a start of 400 this gives "bytes 400-999/1000": the end is inclusive.
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(size - 1) + "/" +
                                                      std::to_string(size));
    }
  }
  std::uint64_t stop = size;
  // cut_every counts from the start of this response, cut_at from the start of the file. With 1000
  // bytes and cut_every 300, a request from 600 stops at 900. With cut_at 500, a request from 700
  // stops at 700 and gets no body bytes.
  if (reply.cut_every > 0) stop = std::min(stop, first + reply.cut_every);
  if (reply.cut_at > 0) stop = std::min(stop, std::max(first, reply.cut_at));
  // Without silent_at this equals stop, so the silent branch below can never be taken.
  const std::uint64_t silent = reply.silent_at > 0 ? std::max(first, reply.silent_at) : stop;
  const auto pace = reply.pace;
  // At least one byte, so that a paced body always moves forward.
  const std::uint64_t piece = std::max<std::size_t>(reply.piece, 1);
  // The size passed on is that of the full remainder, not of the part before the cut. The client
  // is thus promised more than it gets and can tell that the body is short.
  set_body(res, reply, size - first,
           [provider, first, stop, silent, pace, piece, until_stop](
               std::size_t offset, std::size_t length, httplib::DataSink& sink) {
             // httplib counts from the start of this response, while the cut points and the inner
             // provider use positions in the whole body.
             const std::uint64_t at = first + offset;
             if (at >= silent && at < stop) {
               until_stop();
               return false;
             }
             if (at >= stop) return false;  // the server drops the connection
             // The write ends exactly at the nearer of the cut and the silence, however much
             // httplib asks for. With stop 900, silent 700 and at 650, at most 50 bytes go out.
             std::uint64_t most = std::min(stop, silent) - at;
             if (pace.count() > 0) {
               std::this_thread::sleep_for(pace);
               most = std::min(most, piece);
             }
             return provider(static_cast<std::size_t>(at),
                             static_cast<std::size_t>(std::min<std::uint64_t>(length, most)), sink);
           });
}

}  // namespace

HttpsServer::HttpsServer(Identity identity) {
  TestPki& p = pki();
  X509* cert = identity == Identity::Localhost ? p.localhost.get() : p.other_name.get();
  server_ = std::make_unique<httplib::SSLServer>(cert, p.server_key.get());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: invalid TLS setup");
  // Enough workers for a download whose every request goes silent, with room for the others.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // One request per connection: a body without length then ends when the server closes, and
  // stop() never waits on an idle keep-alive connection.
  server_->set_keep_alive_max_count(1);
  // The library gives a client 5 s between the connection and each step of the exchange, and
  // then resets the connection. On a loaded machine a client may well be that slow; only the
  // client's own deadlines may end an exchange.
  server_->set_read_timeout(120);
  server_->set_write_timeout(120);
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", route);
  // The system picks a free port, so servers in several test processes do not collide.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it before handing the server out.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  warm_up();
}

// The library builds function-local statics (the set of known methods, the Range expressions)
// the first time a worker parses a request. Its code is not instrumented, so ThreadSanitizer
// misses the guard that orders a second worker's reads after the first one's construction and
// reports the library against itself. One request answered before any test traffic builds them,
// and the answer orders that construction before everything the test does next.
void HttpsServer::warm_up() {
  httplib::SSLClient client("127.0.0.1", port_);
  // The certificate may be the one for another name, and this request is about start-up and not
  // about trust, so verification is off.
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(std::chrono::seconds(60));
  client.set_read_timeout(std::chrono::seconds(60));
  const auto answer = client.Get(kWarmUpPath, {{"Range", "bytes=0-"}, {"If-Range", "\"w\""}});
  if (!answer || answer->status != 204)
    throw std::runtime_error("test HTTPS server: no answer to the warm-up request");
}

HttpsServer::~HttpsServer() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep on.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  // Held bodies wait on a condition variable of their own, so both have to be woken before stop().
  held_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path HttpsServer::ca_file() { return pki().ca_pem; }

// Registering a path again replaces its handler; a request already running keeps the copy it took.
void HttpsServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<HttpsServer::SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void HttpsServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // httplib would cut every body to the requested range by itself, whatever the status; the
  // replies decide about ranges here. The request object is httplib's own, not a constant.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Answered before anything is recorded, so requests() shows only what the test sent.
  if (req.target == kWarmUpPath) {
    res.status = 204;
    return;
  }
  // The handler is copied and then called without the lock. Some handlers wait on this same mutex
  // through wait_for_stop, and a long download would otherwise block all other requests.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.headers});
    // The lookup ignores the query, while the recorded target above keeps it.
    auto it = handlers_.find(target_path(req.target));
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
    return;
  }
  handler(req, res);
}

// Returns true as soon as the server is stopping and false when the time runs out, so it also
// serves as a sleep that can be cut short.
bool HttpsServer::wait_for_stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return stopping_cv_.wait_for(lock, timeout, [this] { return stopping_; });
}

void HttpsServer::serve_bytes(const std::string& path, std::string body, Reply reply) {
  handle(path, bytes_handler(std::move(body), std::move(reply)));
}

HttpsServer::Handler HttpsServer::bytes_handler(std::string body, Reply reply) {
  // httplib calls the provider after the handler has returned, so the bytes must outlive the call.
  // The shared pointer does that without a copy of the body for each request.
  auto shared = std::make_shared<const std::string>(std::move(body));
  return [this, shared, reply](const httplib::Request& req, httplib::Response& res) {
    set_file_body(
        req, res, reply, shared->size(), [this] { wait_for_stop(std::chrono::minutes(10)); },
        [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // Writes at most 64 KiB per call, so a body of 1 MiB takes 16 calls and the cut and pace
          // rules are applied between them.
          return sink.write(shared->data() + offset, std::min<std::size_t>(length, 1 << 16));
        });
  };
}

void HttpsServer::serve_file(const std::string& path, std::filesystem::path file, Reply reply) {
  handle(path, [this, file, reply](const httplib::Request& req, httplib::Response& res) {
    // The file is opened per request, so it only has to exist by then; if it cannot be opened, the
    // answer is 500. Each request has its own stream and buffer, so parallel downloads do not
    // disturb each other's position.
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*in) {
      res.status = 500;
      return;
    }
    const auto size = std::filesystem::file_size(file);
    auto buffer = std::make_shared<std::vector<char>>(1 << 18);
    set_file_body(
        req, res, reply, size, [this] { wait_for_stop(std::chrono::minutes(10)); },
        [in, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // The offset is already a position in the file, because set_file_body has added the
          // start of the range.
          in->seekg(static_cast<std::streamoff>(offset));
          const auto want = static_cast<std::streamsize>(std::min(length, buffer->size()));
          in->read(buffer->data(), want);
          const auto got = in->gcount();
          // Reading nothing, as when the file has shrunk since its size was taken, returns false
          // and drops the connection.
          return got > 0 && sink.write(buffer->data(), static_cast<std::size_t>(got));
        });
  });
}

void HttpsServer::redirect(const std::string& path, const std::string& location, int status) {
  handle(path, [location, status](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(location, status);
  });
}

void HttpsServer::stall(const std::string& path, std::string sent, Framing framing,
                        std::uint64_t announced) {
  auto shared = std::make_shared<const std::string>(std::move(sent));
  handle(path, [this, shared, framing, announced](const httplib::Request&, httplib::Response& res) {
    Reply reply;
    reply.framing = framing;
    // At least one byte more than is sent is announced, so the client is still waiting when the
    // silence starts: 10 bytes sent with 0 announced become a size of 11.
    set_body(res, reply, std::max<std::uint64_t>(announced, shared->size() + 1),
             [this, shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
               if (offset < shared->size())
                 return sink.write(shared->data() + offset, shared->size() - offset);
               wait_for_stop(std::chrono::minutes(10));
               return false;
             });
  });
}

// Like a stall, but counted: a test can wait until a number of downloads are stuck here and then
// let them go together.
void HttpsServer::hold(const std::string& path, std::string sent, std::uint64_t announced) {
  auto shared = std::make_shared<const std::string>(std::move(sent));
  handle(path, [this, shared, announced](const httplib::Request&, httplib::Response& res) {
    set_body(res, Reply{}, std::max<std::uint64_t>(announced, shared->size() + 1),
             [this, shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
               if (offset < shared->size())
                 return sink.write(shared->data() + offset, shared->size() - offset);
               std::unique_lock lock(mutex_);
               // Counted only once the prepared bytes have been handed to the connection. The same
               // condition variable tells the test about the new count and the provider about the
               // release.
               ++held_;
               held_cv_.notify_all();
               held_cv_.wait(lock, [this] { return released_ || stopping_; });
               --held_;
               // The promised rest is never sent, so a released download ends as a broken
               // connection and not as a complete body.
               return false;
             });
  });
}

// Has no time limit of its own, so the test must already have started enough requests to held
// paths.
void HttpsServer::wait_until_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  held_cv_.wait(lock, [this, count] { return held_ >= count; });
}

void HttpsServer::release_held() {
  {
    std::lock_guard lock(mutex_);
    // The flag is never reset: a body that reaches its hold after this goes straight through to
    // the drop.
    released_ = true;
  }
  held_cv_.notify_all();
}

// Announced is used as given, so it must be larger than the sent text for the body to end short;
// an equal value makes a complete reply.
void HttpsServer::close_mid_body(const std::string& path, std::string sent,
                                 std::uint64_t announced) {
  auto shared = std::make_shared<const std::string>(std::move(sent));
  handle(path, [shared, announced](const httplib::Request&, httplib::Response& res) {
    set_body(res, Reply{}, announced,
             [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
               if (offset < shared->size())
                 return sink.write(shared->data() + offset, shared->size() - offset);
               return false;  // the server drops the connection
             });
  });
}

void HttpsServer::hang(const std::string& path) { handle(path, hang_handler()); }

HttpsServer::Handler HttpsServer::hang_handler() {
  return [this](const httplib::Request&, httplib::Response& res) {
    // Nothing has been sent at this point, not even a status line, so the client waits for the
    // headers. The 503 is set only after the server begins to stop or ten minutes have passed.
    wait_for_stop(std::chrono::minutes(10));
    res.status = 503;
  };
}

void HttpsServer::trickle(const std::string& path, std::string piece,
                          std::chrono::milliseconds interval) {
  auto shared = std::make_shared<const std::string>(std::move(piece));
  handle(path, [this, shared, interval](const httplib::Request&, httplib::Response& res) {
    Reply reply;
    reply.framing = Framing::Chunked;
    // The size is the largest 64-bit value, so the body has no end that a client could reach.
    set_body(res, reply, UINT64_MAX,
             [this, shared, interval](std::size_t, std::size_t, httplib::DataSink& sink) {
               // Waiting comes before writing, so the first piece also arrives one interval late.
               // A stop ends the wait early and drops the connection.
               if (wait_for_stop(interval)) return false;
               return sink.write(shared->data(), shared->size());
             });
  });
}

PlainHttpServer::PlainHttpServer(std::string body) {
  auto route = [this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    {
      // httplib runs requests on several worker threads, so the count needs the lock.
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    res.set_content(body, "application/octet-stream");
  };
  server_.Get(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PlainHttpServer::~PlainHttpServer() {
  // The join returns only when the accept loop has ended, so stop() has to come first.
  server_.stop();
  thread_.join();
}

std::string PlainHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::size_t PlainHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace meridane::test
