/*
 * Runs HTTP exchanges over one libcurl easy handle and turns what comes back into a final response
 * head plus body pieces handed to callbacks. Client::create sets the options that last as long as
 * the handle; send adds the per-request ones, points the callbacks at an Exchange on its own stack
 * and blocks in curl_easy_perform. Header lines collect in a block until a blank line, where the
 * Exchange decides whether that block is the answer or just a step towards it. A callback's
 * refusal is kept in the Exchange, because libcurl reports only a generic abort. The remaining
 * functions decode body text and escape path segments.
 */
#include "core/http.hpp"

#include <curl/curl.h>
#include <iconv.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "build_config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace meridane::http {
namespace {

// Typed long because curl_easy_setopt is variadic and reads this option as a long; a plain int
// would be the wrong size on some platforms.
constexpr long kMaxRedirects = 10;

// CR and LF are stripped at the end only, since libcurl hands over header lines with their line
// ending: " text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// curl_global_init is not safe to race with itself on every platform; run it exactly once.
bool global_init() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers wait for
  // one run. A failure is remembered too and is not retried.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the oldest error in this thread's OpenSSL queue and empties the rest. An empty queue gives
// the fallback text, so callers clear stale errors before the work they want described.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "aucun certificat PEM";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

[[nodiscard]] Result<std::vector<X509Ptr>> read_pem_certificates(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail("certificat CA " + path + ": " + bytes.error());
  // The BIO reads straight from `bytes` without copying, so `bytes` must outlive it; declaring it
  // first ensures that.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())), BIO_free);
  if (!bio) return fail("certificat CA " + path + ": " + openssl_error_text());
  // Drops errors left by earlier OpenSSL calls on this thread, which would otherwise be reported
  // as the reason for this read's failure.
  ERR_clear_error();
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  // Reading always ends on an error; past the last certificate it is the expected one.
  if (certs.empty()) return fail("certificat CA " + path + ": " + openssl_error_text());
  // The end-of-data error must not stay queued: later TLS calls on this thread consult the same
  // queue.
  ERR_clear_error();
  return certs;
}

}  // namespace

// The view points into this Response's own strings, so it is valid only while the Response lives
// and its headers are unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  // A message with Transfer-Encoding is framed by it, whatever Content-Length claims.
  if (header("transfer-encoding")) return std::nullopt;
  const auto value = header("content-length");
  if (!value) return std::nullopt;
  const std::string_view text = trim_ows(*value);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The whole value must be digits that fit 64 bits: "1024" gives 1024, while "10, 10", "-1", an
  // empty value or an overflowing number gives none.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

// A code missing from the table keeps its number alone: 404 gives "404 Not Found", 299 gives
// "299".
std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(status);
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) {
      text += ' ';
      text += phrase;
      break;
    }
  }
  return text;
}

std::string user_agent() { return std::string("MeridaneLauncher/") + build::kVersion; }

// Lives on the heap so that its address survives a move of the Client: libcurl holds raw pointers
// to error_buffer and extra_certs.
struct Client::Impl {
  CURL* curl = nullptr;
  std::vector<X509Ptr> extra_certs;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  // The body runs before the members are destroyed, so the handle is gone before the buffer and
  // certificates it points to.
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

namespace {

// The state of one exchange, reached from libcurl's callbacks.
struct Exchange {
  const BodyHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  bool follows_redirects = true;
  std::vector<Header> block;  // headers of the response being read
  // Set by on_header and cleared at each status line, so a Location from an earlier hop does not
  // count for a later response.
  bool block_has_location = false;
  // Once true, later header lines are ignored, and a transport failure is reported as Body instead
  // of Send.
  bool have_final = false;
  Response response;
  // The text of a callback's refusal. When set, it takes precedence over libcurl's result in send.
  std::optional<std::string> handler_error;

  // Decides at the end of each header block whether libcurl stops here or moves on: interim 1xx
  // answers and redirects that will be followed are not the response the caller asked for.
  bool end_of_block() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;
    // A 301 with Location is passed over and the next status line starts a new block. A 304
    // without Location leads nowhere, so it is delivered as final.
    if (follows_redirects && code >= 300 && code < 400 && block_has_location) return true;
    return deliver_final(code);
  }

  // Moves the collected headers into the response before calling on_response, so the callback sees
  // the complete head. False means the callback refused, and handler_error is then set.
  bool deliver_final(long code) {
    have_final = true;
    response.status = code;
    response.headers = std::move(block);
    block.clear();
    if (handlers->on_response) {
      if (auto ok = handlers->on_response(response); !ok) {
        handler_error = std::move(ok.error());
        return false;
      }
    }
    return true;
  }
};

// libcurl calls this once per header line, without a terminating NUL. Returning anything but the
// byte count aborts the transfer, which is how a refusal from end_of_block gets out.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // After the final head only trailers of a chunked body can come; they change nothing.
  if (ex.have_final || line.empty()) return bytes;
  if (line.starts_with("HTTP/")) {
    // A new status line begins another response, after a redirect or an interim answer; headers of
    // the previous one are dropped.
    ex.block.clear();
    ex.block_has_location = false;
    return bytes;
  }
  if (line == "\r\n" || line == "\n") return ex.end_of_block() ? bytes : 0;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header.
    if (!ex.block.empty()) {
      ex.block.back().value += ' ';
      ex.block.back().value += trim_ows(line);
    }
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  Header h{std::string(trim_ows(line.substr(0, colon))),
           std::string(trim_ows(line.substr(colon + 1)))};
  if (equals_ignoring_ascii_case(h.name, "location")) ex.block_has_location = true;
  ex.block.push_back(std::move(h));
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  if (!ex.have_final) {
    // A body without a blank line ending its head cannot happen over HTTP/1.1 or later; be safe.
    long code = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &code);
    if (!ex.deliver_final(code)) return CURL_WRITEFUNC_ERROR;
  }
  // Without on_chunk the body is still reported as consumed; a smaller count would make libcurl
  // fail the transfer.
  if (ex.handlers->on_chunk) {
    if (auto ok = ex.handlers->on_chunk(std::span<const char>(data, bytes)); !ok) {
      ex.handler_error = std::move(ok.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return bytes;
}

// Installed only when keep_going is set, which is why it is called here without a check.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (auto ok = ex.handlers->keep_going(); !ok) {
    ex.handler_error = std::move(ok.error());
    return 1;  // aborts the transfer
  }
  return 0;
}

// libcurl calls this while preparing a TLS context, passing the backend's own context as void*;
// the cast requires libcurl to be built on OpenSSL. Adding to the context's store widens the
// trusted set and leaves peer verification on.
CURLcode add_extra_certificates(CURL*, void* ssl_ctx, void* user) {
  const auto& certs = *static_cast<const std::vector<X509Ptr>*>(user);
  // Borrowed from the context, not to be freed. The store takes its own reference to each
  // certificate added, so `certs` keeps its ownership.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const X509Ptr& cert : certs) {
    // The store may already hold it when libcurl reuses a connection's context; that is fine.
    X509_STORE_add_cert(store, cert.get());
  }
  // A refused duplicate leaves an error in the queue, which could be mistaken for a failure of the
  // handshake that follows.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

// Defined here, as are the moves and the destructor, because unique_ptr needs the complete Impl to
// delete it.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(const ClientOptions& options) {
  if (!global_init()) return fail("initialisation de libcurl impossible");
  auto impl = std::make_unique<Impl>();
  // A configured file that is absent is skipped silently; one that exists but yields no
  // certificate fails the creation.
  if (!options.extra_ca_file.empty() && path_exists(options.extra_ca_file)) {
    auto certs = read_pem_certificates(options.extra_ca_file);
    if (!certs) return fail(certs.error());
    impl->extra_certs = std::move(*certs);
  }
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return fail("création du client libcurl impossible");
  CURL* c = impl->curl;

  CURLcode rc = CURLE_OK;
  // The first failure sticks and later options are skipped, so one check after the last call
  // covers them all. Values go through a variadic call, hence the exact long and pointer types at
  // each use.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);  // worker threads: timeouts must not rely on SIGALRM
  set(CURLOPT_ERRORBUFFER, impl->error_buffer.data());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // libcurl needs both values: with 1000 and 30, an exchange averaging under 1000 bytes a second
  // for 30 seconds ends as a timeout, which send reports as Send or Body.
  if (options.stall_time.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.stall_speed));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  }
  const std::string agent = user_agent();
  set(CURLOPT_USERAGENT, agent.c_str());  // libcurl keeps its own copy
  // The system's stack answers whatever scheme a proxy asks for (Digest, NTLM, Negotiate); so does
  // the client. Credentials come with the proxy's address, as before.
  set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS: whoever sits on a plain leg would choose the archive and its
  // digest alike.
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A proxy's CONNECT answer must not be taken for the server's response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl->extra_certs.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, add_extra_certificates);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&impl->extra_certs));
  }
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return Client(std::move(impl));
}

// Blocks until the exchange ends. The handle keeps its options between calls, so whatever varies
// by request is set again here, and the callbacks' pointers to `ex` are meaningful only during
// curl_easy_perform.
std::expected<Response, Failure> Client::send(const Request& request,
                                              const BodyHandlers& handlers) {
  CURL* c = impl_->curl;
  Exchange ex;
  ex.handlers = &handlers;
  ex.curl = c;

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  for (const Header& h : request.headers) {
    const std::string line = h.name + ": " + h.value;
    // On failure the append returns null and leaves the old list owned by header_list. On success
    // it returns the head, usually the same pointer, so ownership is released before the reset;
    // resetting alone would free the list just grown.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(Failure{FailedAt::Send, "mémoire insuffisante"});
    (void)header_list.release();
    header_list.reset(grown);
  }

  // Emptied so that, after a failure, text in the buffer is known to come from this exchange.
  impl_->error_buffer[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == Method::Head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Also switches off the NOBODY that an earlier Head request may have left on the handle.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (handlers.keep_going) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  // The list is freed when this function returns, but the handle lives on and must not keep a
  // pointer to it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

  // Checked before rc: an aborting callback makes libcurl return a generic write or abort error
  // that would hide the caller's own text.
  if (ex.handler_error) return std::unexpected(Failure{FailedAt::Handler, *ex.handler_error});
  if (rc != CURLE_OK) {
    std::string text =
        impl_->error_buffer[0] != '\0' ? impl_->error_buffer.data() : curl_easy_strerror(rc);
    return std::unexpected(
        Failure{ex.have_final ? FailedAt::Body : FailedAt::Send, lossy_utf8(text)});
  }
  // The transfer succeeded but no block was taken as final. The last block's headers are still
  // held, so they are delivered now and on_response gets its call.
  if (!ex.have_final) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (!ex.deliver_final(code))
      return std::unexpected(Failure{FailedAt::Handler, *ex.handler_error});
  }
  return std::move(ex.response);
}

namespace {

// Gives the first non-empty charset parameter, without its quotes: `text/html; a=b;
// Charset="ISO-8859-1"` gives ISO-8859-1.
std::optional<std::string> declared_charset(std::string_view content_type) {
  // Content-Type: type/subtype; name=value; ... with names compared without regard to case.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        equals_ignoring_ascii_case(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ows(param.substr(eq + 1));
      // The size test keeps a lone quote from counting as both ends, where size minus 2 would wrap
      // around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
    // `next` counts from the character after `pos`. In "text/html; a=b; charset=x", pos is 9 and
    // next is 4, so the following semicolon is at 9 + 1 + 4 = 14.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

// None means only that iconv does not know the charset. Bad bytes do not fail the conversion: 41
// FF 42 read as US-ASCII gives "A", U+FFFD, "B".
std::optional<std::string> iconv_to_utf8(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  // iconv's signature wants a non-const pointer, though it only advances it and does not write to
  // the input.
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  std::array<char, 4096> buf{};
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Output produced before an error counts too, so it is appended before the result is examined.
    out.append(buf.data(), buf.size() - o_left);
    if (r == static_cast<size_t>(-1)) {
      // The output buffer was full. iconv has already advanced `in` past what it converted, so the
      // next turn goes on from there with an empty buffer.
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: mark it and go on after its first byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      // Returns the converter to its initial state, so the skipped byte does not affect how the
      // rest is read.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Flush any shift state of stateful encodings.
  char* o = buf.data();
  size_t o_left = buf.size();
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf.data(), buf.size() - o_left);
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  const auto charset = content_type ? declared_charset(*content_type) : std::nullopt;
  if (charset && !equals_ignoring_ascii_case(*charset, "utf-8") &&
      !equals_ignoring_ascii_case(*charset, "utf8")) {
    // An unknown charset falls through to the UTF-8 reading below, so the caller gets text in
    // either case.
    if (auto text = iconv_to_utf8(body, *charset)) return lossy_utf8(*text);
  }
  return lossy_utf8(body);
}

std::string encode_path_segment(std::string_view text) {
  // Dots are kept in "v1.2" but escaped in a segment made of nothing else: ".." becomes "%2E%2E".
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Plain char may be signed; a negative value would give a negative index into kHex. As
    // unsigned, byte E9 splits into 14 and 9 and is written "%E9".
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved =
        (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    if (unreserved || b == '-' || b == '_' || b == '~' || (b == '.' && !only_dots)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace meridane::http
