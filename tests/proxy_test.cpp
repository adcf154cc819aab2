// The launcher behind a real proxy that asks for Digest authentication (squid, from Debian's
// packages): the system stack answers whatever scheme a proxy asks for, and so must the client.
// The proxy comes from the environment, as it does for every libcurl client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/fs.hpp"
#include "install/install.hpp"
#include "suite/manifest.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_archive.hpp"

extern char** environ;

namespace meridane {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kDigestHelper = "/usr/lib/squid/digest_file_auth";

// A port nobody listens on at the moment of asking.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// squid in the foreground on a loopback port of its own, letting through only "alice" with
// Digest credentials, to any port. Stopped by its destructor.
class DigestProxy {
 public:
  // In a folder of its own under the temporary directory: a test's folder is its user's alone.
  DigestProxy() {
    std::string tmpl = (fs::temp_directory_path() / "meridane-squid-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    test::write_file(dir_ / "passwd", "alice:s3cret\n");
    // Started as root, squid works as the "proxy" user, which must reach its files.
    if (::geteuid() == 0) {
      if (const passwd* pw = ::getpwnam("proxy"); pw != nullptr) {
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const fs::path& p : {dir_, dir_ / "passwd"})
          if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << p;
      }
    }
    for (int tries = 0; tries < 3 && pid_ < 0; ++tries) start();
  }

  ~DigestProxy() {
    stop();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  DigestProxy(const DigestProxy&) = delete;
  DigestProxy& operator=(const DigestProxy&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string access_log() const { return read_whole_file(dir_ / "access.log").value_or(""); }
  // What squid said about itself, for a failure message.
  std::string own_log() const {
    return read_whole_file(dir_ / "squid.out").value_or("") +
           read_whole_file(dir_ / "cache.log").value_or("");
  }

 private:
  void start() {
    port_ = free_port();
    const std::string d = dir_.string();
    test::write_file(dir_ / "squid.conf", "http_port 127.0.0.1:" + std::to_string(port_) + "\n" +
                                              "pid_filename " + d + "/squid.pid\n" + "cache_log " +
                                              d + "/cache.log\n" + "access_log stdio:" + d +
                                              "/access.log\n" + "coredump_dir " + d + "\n" +
                                              "cache deny all\n"
                                              "netdb_filename none\n"
                                              "pinger_enable off\n"
                                              "shutdown_lifetime 0 seconds\n"
                                              "auth_param digest program " +
                                              kDigestHelper + " " + d + "/passwd\n" +
                                              "auth_param digest realm meridane\n"
                                              "auth_param digest children 1\n"
                                              "acl authed proxy_auth REQUIRED\n"
                                              "http_access allow authed\n"
                                              "http_access deny all\n");
    const std::string conf = (dir_ / "squid.conf").string();
    const std::string out = (dir_ / "squid.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {kSquid, "-N", "-f", conf};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kSquid, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    // Ready once it accepts connections; gone if it could not start (its port taken meanwhile).
    // The bound only keeps a squid that neither starts nor fails from holding the run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      if (accepts_connections(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Sets the proxy variables libcurl reads for the guard's lifetime, with no exception for any host.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& url) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", url.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyAuthentication, DigestProxyLetsCheckUpdatesAndInstallThrough) {
  if (!fs::exists(kSquid) || !fs::exists(kDigestHelper))
    GTEST_SKIP() << "squid is not installed (Debian package squid): no Digest proxy to test with";

  const test::ZipEntries app{{"Torvane.app/Contents/MacOS/Torvane", "#!/bin/sh\n"}};
  const std::string zip = test::make_zip(app);
  const std::string sha = test::sha256_hex(zip);
  HttpsServer server;
  server.serve_bytes("/downloads/version.json",
                     R"({"torvane":{"version":"2.0.0","sha256_mac":")" + sha + R"("}})",
                     {.content_type = "application/json"});
  server.serve_bytes("/downloads/torvane/macos", zip);

  test::TempDir dir;
  DigestProxy proxy;
  ASSERT_TRUE(proxy.running()) << proxy.own_log();

  test::RecordingSink sink;
  test::RecordingExit exit;
  Context ctx = test::make_context(dir.path(), sink, exit);
  ctx.service_base = server.base_url();
  ctx.http.ca_file = HttpsServer::ca_file();
  test::FakeTools tools{dir / "bin"};
  tools.add("unzip", "exec /usr/bin/unzip \"$@\"");
  tools.add("chmod", "exec /bin/chmod \"$@\"");
  tools.add("xattr");
  test::PathGuard path{{tools.dir()}};
  const std::string proxy_base = "127.0.0.1:" + std::to_string(proxy.port());

  {
    // Wrong credentials: the proxy refuses, and nothing reaches the service.
    ProxyEnvironment env("http://alice:wrong@" + proxy_base);
    const auto refused = check_updates(ctx, Args{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Requête échouée: ")) << refused.error();
    EXPECT_NE(refused.error().find("407"), std::string::npos) << refused.error();
    EXPECT_TRUE(server.requests().empty());
  }

  ProxyEnvironment env("http://alice:s3cret@" + proxy_base);
  const auto versions = check_updates(ctx, Args{});
  ASSERT_TRUE(versions) << versions.error();
  EXPECT_EQ(versions->at("torvane").at("version"), "2.0.0");

  Args args;
  args.set("appId", "torvane");
  args.set("url", server.base_url() + "/downloads/torvane/macos");
  args.set("expectedSha256", sha);
  args.set("version", "2.0.0");
  testing::internal::CaptureStderr();
  const auto installed = install_app(ctx, args);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(installed) << installed.error() << "\n" << log;
  EXPECT_EQ(read_whole_file(ctx.applications_dir / "Torvane.app/Contents/MacOS/Torvane"),
            "#!/bin/sh\n");
  EXPECT_EQ(server.requests().size(), 2u);

  // Both went through the tunnel as alice; squid has written its log once it has stopped.
  proxy.stop();
  const std::string tunnel =
      "CONNECT " + server.base_url().substr(std::string("https://").size()) + " alice ";
  const std::string access = proxy.access_log();
  std::size_t through = 0;
  for (const std::string& line : test::lines_of(access))
    if (line.find("TCP_TUNNEL/200") != std::string::npos && line.find(tunnel) != std::string::npos)
      ++through;
  EXPECT_EQ(through, 2u) << access;
}

}  // namespace
}  // namespace meridane
