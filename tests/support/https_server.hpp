#pragma once
// A real HTTPS server on 127.0.0.1 for tests, started on a free port in a background thread and
// stopped and joined by its destructor. Certificates come from a test CA generated in-process
// once per test run; point the client at ca_file() to trust it.
//
//   HttpsServer server;
//   server.serve_bytes("/downloads/torvane/macos", archive);
//   ctx.service_base = server.base_url();
//   ctx.http.ca_file = server.ca_file();
//
// Paths are matched exactly against the raw request target without its query, so a test sees
// percent-encoding exactly as the client sent it. Unknown paths answer 404. Handlers may be added
// while the server runs.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace meridane::test {

// How a body is framed on the wire.
enum class Framing {
  Length,   // Content-Length
  Chunked,  // Transfer-Encoding: chunked, no length
  Close,    // no length at all: the body ends when the server closes the connection
};

struct Reply {
  int status = 200;
  std::string content_type = "application/octet-stream";
  Framing framing = Framing::Length;
  std::vector<std::pair<std::string, std::string>> headers = {};  // extra response headers
  // For serve_bytes and serve_file: the file's ETag, sent when not empty.
  std::string etag = "";
  // "Accept-Ranges: bytes", and "Range: bytes=N-" answered with 206 from byte N unless If-Range
  // names another ETag (then the whole body comes with 200).
  bool ranges = false;
  // Every response drops the connection once it has sent this many body bytes (0: never).
  std::uint64_t cut_every = 0;
  // No response goes past this byte of the file: the connection drops there (0: never).
  std::uint64_t cut_at = 0;
  // No response goes past this byte of the file: the connection stays open and silent there
  // until the server stops (0: never).
  std::uint64_t silent_at = 0;
  // A pause before every piece of body, pieces then being at most `piece` bytes (0: no pause).
  std::chrono::milliseconds pace{0};
  std::size_t piece = 16 * 1024;
};

class HttpsServer {
 public:
  // The certificate the server presents: one valid for "localhost" and 127.0.0.1, or one for
  // "other.invalid" only, which no client reaching 127.0.0.1 may accept.
  enum class Identity { Localhost, OtherName };

  using Framing = test::Framing;
  using Reply = test::Reply;

  struct SeenRequest {
    std::string method;
    std::string target;  // raw, with the query
    httplib::Headers headers;
  };

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpsServer(Identity identity = Identity::Localhost);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:PORT", no trailing slash
  // PEM file of the test CA; it lives for the whole test process.
  static std::filesystem::path ca_file();

  // GET and HEAD on `path` (HEAD gets the same head without the body).
  void handle(const std::string& path, Handler handler);

  void serve_bytes(const std::string& path, std::string body, Reply reply = {});
  // What serve_bytes answers with, for handlers of this server that choose between bodies.
  Handler bytes_handler(std::string body, Reply reply = {});
  // Streamed from disk in pieces, never loaded whole; for large bodies and benchmarks.
  void serve_file(const std::string& path, std::filesystem::path file, Reply reply = {});
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Sends the head and `sent`, then waits (without closing) until the server stops. With
  // Framing::Length the head announces `announced` bytes.
  void stall(const std::string& path, std::string sent, Framing framing = Framing::Length,
             std::uint64_t announced = 1 << 20);
  // Announces `announced` bytes, sends `sent`, then holds the response until release_held(),
  // after which it drops the connection. For tests that need requests truly in flight.
  void hold(const std::string& path, std::string sent, std::uint64_t announced = 1 << 20);
  // Waits until `count` requests are being held at once.
  void wait_until_held(std::size_t count);
  void release_held();
  // Announces `announced` bytes, sends `sent` (fewer), then drops the connection.
  void close_mid_body(const std::string& path, std::string sent, std::uint64_t announced);
  // Takes the request and never answers, until the server stops.
  void hang(const std::string& path);
  Handler hang_handler();
  // Sends `piece` every `interval`, without end, until the client goes away or the server stops.
  void trickle(const std::string& path, std::string piece, std::chrono::milliseconds interval);

  // Every request received so far, in order of arrival.
  std::vector<SeenRequest> requests() const;

 private:
  void warm_up();
  void dispatch(const httplib::Request& req, httplib::Response& res);
  // Waits until the server stops or `timeout` passes; true when the server is stopping.
  bool wait_for_stop(std::chrono::milliseconds timeout);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::condition_variable held_cv_;
  std::size_t held_ = 0;
  bool released_ = false;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
};

// A plain-HTTP server on 127.0.0.1 that answers every GET and HEAD with the same bytes: the far
// end of a redirect that leaves TLS, which the client must never reach.
class PlainHttpServer {
 public:
  explicit PlainHttpServer(std::string body);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::size_t request_count() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::size_t requests_ = 0;
};

}  // namespace meridane::test
