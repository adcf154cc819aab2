#include "core/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "app/commands.hpp"
#include "build_config.hpp"
#include "core/pool.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using namespace std::chrono_literals;

// Calls the real command table through the router and waits for the answer.
class RouterTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  WorkerPool pool{4};
  Router router{ctx, command_table(), pool.poster()};

  // The wire form of the answer, or the shell's error prefixed with "shell: ".
  std::string call(std::string_view name, const Json& args) {
    std::promise<std::string> p;
    auto f = p.get_future();
    auto queued = router.dispatch(name, args, [&p](Reply r) { p.set_value(r.to_wire()); });
    if (!queued) return "shell: " + queued.error();
    return f.get();
  }
};

TEST_F(RouterTest, FixedAnswers) {
  EXPECT_EQ(call("get_platform", Json::object()), R"({"ok":"macos"})");
  EXPECT_EQ(call("get_current_version", Json::object()),
            "{\"ok\":\"" + std::string(build::kVersion) + "\"}");
}

TEST_F(RouterTest, ArgumentTyping) {
  struct Case {
    const char* name;
    Json args;
    std::string expected;
  };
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
  EXPECT_EQ(call("echo", Json{{"version", nullptr}}), R"({"ok":null})");
  EXPECT_EQ(call("echo", Json::object()), R"({"ok":null})");
  EXPECT_EQ(call("throws", Json::object()), R"({"err":"Erreur interne: boom"})");
}

}  // namespace
}  // namespace meridane
