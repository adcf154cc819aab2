/*
 * Sends named commands with JSON arguments through a Router and compares the wire text of each
 * answer. A dispatch can be refused, with the error returned to the caller, or accepted, with a
 * Reply passed later to a callback; the tests turn that callback into a future they can wait on.
 * The fixture runs the real command table on a pool of four workers. The later tests use a small
 * table of their own, or hold real downloads open on a local HTTPS server, to see whether one
 * command's wait delays another's answer.
 */
#include "core/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "app/commands.hpp"
#include "build_config.hpp"
#include "core/pool.hpp"
#include "support/https_server.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using namespace std::chrono_literals;

// Calls the real command table through the router and waits for the answer.
class RouterTest : public ::testing::Test {
 protected:
  // Members are constructed in this order: ctx is made from the three before it, and router from
  // ctx and the pool's poster, so neither may move above what it uses.
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  WorkerPool pool{4};
  Router router{ctx, command_table(), pool.poster()};

  // The wire form of the answer, or the shell's error prefixed with "shell: ".
  std::string call(std::string_view name, const Json& args) {
    // The callback refers to this local promise, so once a call is accepted the function has to
    // stay here until get() has the value.
    std::promise<std::string> p;
    auto f = p.get_future();
    auto queued = router.dispatch(name, args, [&p](Reply r) { p.set_value(r.to_wire()); });
    // Leaves without touching the future: waiting relies on the callback being called, which a
    // refused call is not expected to do.
    if (!queued) return "shell: " + queued.error();
    return f.get();
  }
};

TEST_F(RouterTest, FixedAnswers) {
  EXPECT_EQ(call("get_platform", Json::object()), R"({"ok":"macos"})");
  // Built from the build constant, so a version bump needs no edit here.
  EXPECT_EQ(call("get_current_version", Json::object()),
            "{\"ok\":\"" + std::string(build::kVersion) + "\"}");
}

TEST_F(RouterTest, ArgumentTyping) {
  struct Case {
    const char* name;
    Json args;
    std::string expected;
  };
  // Rows starting with "shell: " are refused by dispatch itself; the others reach the command.
  // Names and keys are case-sensitive (get_Platform is unknown, appID leaves appId missing), null
  // counts as missing, and an extra key is ignored. An array is refused even for get_platform,
  // which is otherwise called with an empty object.
  const std::vector<Case> cases{
      {"get_Platform", Json::object(), "shell: Commande inconnue: get_Platform"},
      {"nope", Json::object(), "shell: Commande inconnue: nope"},
      {"get_app_status", Json::object(),
       "shell: Argument manquant 'appId' pour la commande get_app_status"},
      {"get_app_status", Json{{"appId", nullptr}},
       "shell: Argument manquant 'appId' pour la commande get_app_status"},
      {"get_app_status", Json{{"appId", 3}},
       "shell: Argument 'appId' de la commande get_app_status: une chaîne de caractères est "
       "attendue"},
      {"get_app_status", Json{{"appID", "torvane"}},
       "shell: Argument manquant 'appId' pour la commande get_app_status"},
      {"get_app_status", Json{{"appId", "launcher"}, {"extra", {1, 2}}},
       R"({"err":"Unknown app_id: launcher"})"},
      {"get_app_status", Json{{"appId", "quilmet"}},
       R"({"ok":{"installed":false,"path":null,"version":null}})"},
      {"get_platform", Json::array(),
       "shell: Arguments invalides pour la commande get_platform: un objet JSON est attendu"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << c.args;
}

// Tables built here exercise what the real commands cannot: slowness, optional arguments and
// exceptions.
std::atomic<bool> g_release_slow{false};

// Keeps its worker thread busy until the flag is set, so a test that dispatches it must set the
// flag before waiting for its answer.
Result<Json> slow(const Context&, const Args&) {
  while (!g_release_slow.load()) std::this_thread::sleep_for(1ms);
  return Json("slow");
}
Result<Json> echo_optional(const Context&, const Args& a) {
  auto v = a.optional("version");
  return v ? Json(*v) : Json(nullptr);
}
Result<Json> throws(const Context&, const Args&) { throw std::runtime_error("boom"); }

const std::vector<Command> kTestTable{
    {"slow", {}, slow},
    {"echo", {{"version", ArgKind::OptionalString}}, echo_optional},
    {"throws", {}, throws},
};

TEST(RouterBehaviour, SlowCommandDoesNotDelayOthers) {
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  WorkerPool pool(4);
  Router router(ctx, kTestTable, pool.poster());
  // The flag is global and this test leaves it true, so a repeated run in the same process needs
  // the reset before dispatching.
  g_release_slow = false;

  std::promise<std::string> slow_done;
  auto slow_future = slow_done.get_future();
  ASSERT_TRUE(
      router.dispatch("slow", Json::object(), [&](Reply r) { slow_done.set_value(r.to_wire()); }));
  for (int i = 0; i < 20; ++i) {
    std::promise<std::string> p;
    auto f = p.get_future();
    ASSERT_TRUE(router.dispatch("echo", Json{{"version", "1.0"}},
                                [&](Reply r) { p.set_value(r.to_wire()); }));
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), R"({"ok":"1.0"})");
  }
  // A zero wait only asks for the state: the slow call is still pending after all 20 echoes, so
  // they were answered alongside it and not after it.
  EXPECT_EQ(slow_future.wait_for(0ms), std::future_status::timeout);
  g_release_slow = true;
  EXPECT_EQ(slow_future.get(), R"({"ok":"slow"})");
}

TEST(RouterBehaviour, NullOptionalEqualsAbsentAndExceptionsAreAnswered) {
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  WorkerPool pool(2);
  Router router(ctx, kTestTable, pool.poster());
  auto call = [&](std::string_view name, const Json& args) {
    std::promise<std::string> p;
    auto f = p.get_future();
    EXPECT_TRUE(router.dispatch(name, args, [&](Reply r) { p.set_value(r.to_wire()); }));
    return f.get();
  };
  // An explicit null and a missing key both reach the handler as an empty optional, which it
  // answers with null.
  EXPECT_EQ(call("echo", Json{{"version", nullptr}}), R"({"ok":null})");
  EXPECT_EQ(call("echo", Json::object()), R"({"ok":null})");
  EXPECT_EQ(call("throws", Json::object()), R"({"err":"Erreur interne: boom"})");
}

// Three installs and a launcher update, a state the page allows, all waiting on the network: the
// server holds every one of them until the status call has been answered.
TEST(RouterBehaviour, StatusIsAnsweredWhileFourDownloadsAreHeld) {
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  test::HttpsServer server;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  ctx.service_base = server.base_url();
  ctx.http.ca_file = test::HttpsServer::ca_file();
  // 64 digits, the length of a SHA-256 in hex. The answers expected at the end report an
  // interrupted download, not a hash mismatch.
  const std::string bad_hash(64, '0');
  std::vector<std::pair<std::string, Json>> long_calls;
  for (const std::string id : {"torvane", "brisnel", "quilmet"}) {
    // The held path has to match the url given to the command below, or wait_until_held would not
    // count that request.
    server.hold("/downloads/" + id + "/macos", "PK");
    long_calls.push_back({"install_app",
                          {{"appId", id},
                           {"url", server.base_url() + "/downloads/" + id + "/macos"},
                           {"expectedSha256", bad_hash}}});
  }
  server.hold("/downloads/launcher/macos", "PK");
  long_calls.push_back(
      {"update_launcher",
       {{"url", server.base_url() + "/downloads/launcher/macos"}, {"expectedSha256", bad_hash}}});

  // The test passes no worker count here, unlike the tests above, so the capacity being tried is
  // the runtime's own.
  CommandRuntime runtime;
  const Router router = runtime.router(ctx, command_table());
  // Sized once, before any dispatch, because the callbacks keep a reference to the vector and
  // index into it; i is captured by value since it changes on each turn.
  std::vector<std::promise<std::string>> answers(long_calls.size());
  std::vector<std::future<std::string>> answered;
  for (std::size_t i = 0; i < long_calls.size(); ++i) {
    answered.push_back(answers[i].get_future());
    ASSERT_TRUE(router.dispatch(long_calls[i].first, long_calls[i].second,
                                [&answers, i](Reply r) { answers[i].set_value(r.to_wire()); }));
  }
  // Without this wait the status call could be answered before the four downloads had started, and
  // the test would prove nothing.
  server.wait_until_held(long_calls.size());

  std::promise<std::string> status;
  auto status_answer = status.get_future();
  ASSERT_TRUE(router.dispatch("get_app_status", Json{{"appId", "torvane"}},
                              [&status](Reply r) { status.set_value(r.to_wire()); }));
  // Only a starved status call takes this long; the bound turns a hang into a failure.
  ASSERT_EQ(status_answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(status_answer.get(), R"({"ok":{"installed":false,"path":null,"version":null}})");
  // All four must still be pending, which shows the status answer did not come from a slot that
  // one of them had freed.
  for (auto& f : answered) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

  // Must precede the get() calls below, which would otherwise block on downloads the server is
  // still holding.
  server.release_held();
  for (auto& f : answered) {
    const std::string wire = f.get();
    EXPECT_TRUE(wire.starts_with(R"({"err":"Téléchargement interrompu: )")) << wire;
  }
  // The promises are declared after runtime and so destroyed before it; joining here happens while
  // those the callbacks refer to still exist.
  runtime.join();
}

}  // namespace
}  // namespace meridane
