#pragma once
// The launcher's HTTPS client over libcurl. A Client owns one easy handle and is meant for one
// call: commands create it, send, and drop it, so no connection, DNS entry or certificate is ever
// shared between two calls. No GTK here: this code runs on worker threads and in the tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace meridane::http {

// The starts of the messages every caller gives for a client that cannot be made and for a
// request that failed on the way; the system's or libcurl's text follows.
inline constexpr std::string_view kClientError = "Erreur client HTTP: ";
inline constexpr std::string_view kRequestFailed = "Requête échouée: ";

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::vector<Header> headers = {};  // of the final response only, in arrival order

  // The first value of the header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced body length; none when absent, malformed, or overridden by Transfer-Encoding.
  std::optional<std::uint64_t> content_length() const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

// "404 Not Found": the code and its standard reason phrase; the bare code when it has none.
std::string status_text(long status);

// "MeridaneLauncher/0.4.25": what every request says it is. Front ends that filter traffic often
// refuse requests that name no client.
std::string user_agent();

enum class Method { Get, Head };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent besides libcurl's own ("Accept: */*") and the client's User-Agent.
  std::vector<Header> headers = {};
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{30'000};  // connection start to last body byte
  std::chrono::milliseconds connect_timeout{30'000};
  // An exchange slower than `stall_speed` bytes a second for `stall_time` is ended as if the
  // connection had dropped: a link that died or a server that trickles would otherwise hold the
  // exchange until its deadline. A zero time leaves it to the deadline alone.
  std::uint32_t stall_speed = 0;
  std::chrono::seconds stall_time{0};
  // Trusted besides the system store when non-empty and present; an unreadable one fails create.
  std::string extra_ca_file;
};

// Where an exchange stopped.
enum class FailedAt {
  Send,     // no final response: name resolution, connection, TLS, deadline, too many redirects
  Body,     // the final response's head arrived, then the transport failed during the body
  Handler,  // one of the caller's callbacks stopped the exchange; the text is the caller's own
};

struct Failure {
  FailedAt at;
  std::string text;
};

struct BodyHandlers {
  // Called once with the final response's status and headers, before any of its body. Optional.
  std::function<Result<void>(const Response&)> on_response = nullptr;
  // Every piece of body, in arrival order; libcurl hands at most 16 KiB at a time. Optional.
  std::function<Result<void>(std::span<const char>)> on_chunk = nullptr;
  // Asked often while the exchange runs, and about once a second while nothing arrives, so that
  // a caller can stop a stalled exchange too; an error stops it. Optional.
  std::function<Result<void>()> keep_going = nullptr;
};

class Client {
 public:
  // The error is the text that follows "Erreur client HTTP: ".
  [[nodiscard]] static Result<Client> create(const ClientOptions& options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Redirects are followed (at most 10, and only to https), the proxy comes from the environment
  // and may ask for any scheme libcurl knows, TLS checks the system store plus the extra CA, and
  // every request names the launcher and its version in User-Agent. Gives the final response's head
  // once the body has ended.
  [[nodiscard]] std::expected<Response, Failure> send(const Request& request,
                                                      const BodyHandlers& handlers);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The body as UTF-8 text, decoded from the charset the Content-Type declares (UTF-8 when it
// declares none or one that iconv does not know). Undecodable bytes become U+FFFD.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

// Text made into exactly one URL path segment: only letters, digits and "-._~" stay as they are,
// and a segment of dots alone is escaped too, so that nothing in it can move to another path.
std::string encode_path_segment(std::string_view text);

}  // namespace meridane::http
