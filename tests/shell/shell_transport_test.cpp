// The transport's routing and its promise to answer every call exactly once, without a window.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "core/router.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"
#include "shell/transport.hpp"

namespace meridane::shell {
namespace {

// Stands in for the window and the desktop. An accepted call leaves one line of text in `calls`,
// its argument after a space, so a test can compare which actions ran, in what order and with what
// argument.
class FakeFunctions final : public ShellFunctions {
 public:
  std::vector<std::string> calls;
  Result<void> minimize() override { return record("minimize"); }
  Result<void> toggle_maximize() override { return record("toggle_maximize"); }
  Result<void> close() override { return record("close"); }
  Result<void> start_dragging() override { return record("start_dragging"); }
  Result<void> open_url(const std::string& url) override { return record("open_url " + url); }
  // The one override that can fail. A missing path is reported and not recorded, so an
  // "introuvable" answer also shows that the transport let the path through to here.
  Result<void> reveal_item(const std::string& path) override {
    if (!std::filesystem::exists(path)) return fail("Élément introuvable: " + path);
    return record("reveal_item " + path);
  }

 private:
  // The empty result means success without a value, which the tests expect on the wire as
  // {"ok":null}.
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
};

// An applications folder with one app, beside a folder the page must not reach, and a link from
// the first into the second.
struct Folders {
  std::filesystem::path root;
  // mkdtemp replaces the X's inside the buffer it is given, so the template has to be a writable
  // string, and `root` can be set only after the call has succeeded.
  Folders() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "meridane-opener-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    std::filesystem::create_directories(root / "Applications/Torvane.app");
    std::filesystem::create_directories(root / "private/secret");
    // Makes Applications/out/secret a path that reads as inside the applications folder but
    // resolves to private/secret, outside it.
    std::filesystem::create_directory_symlink(root / "private", root / "Applications/out");
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. remove_all
  // deletes the link `out` itself and does not follow it. A copied Folders would remove the same
  // tree a second time, so keep one owner.
  ~Folders() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string apps() const { return (root / "Applications").string(); }
};

// Member order matters: `opener` is initialized from `folders.root`, so `folders` must stay
// declared above it. `commands` captures `this`, so a copied or moved Harness would still write to
// the first one's `routed`.
struct Harness {
  FakeFunctions functions;
  std::vector<std::string> routed;  // commands that reached the router
  Folders folders;
  std::optional<OpenerScope> opener = OpenerScope{folders.root / "Applications"};
  // Plays the router with three outcomes: a returned error, an exception, or an immediate answer
  // through `done`. The name is recorded before any of them, so failing commands show up in
  // `routed` too.
  CommandHandler commands = [this](std::string_view name, const Json& args,
                                   std::function<void(std::string)> done) -> Result<void> {
    routed.push_back(std::string(name) + " " + args.dump());
    if (name == "refused") return fail("Commande inconnue: refused");
    if (name == "throws") throw std::runtime_error("boom");
    done(Reply{Json("fine")}.to_wire());
    return {};
  };

  // Every answer the call got, in order: exactly one is expected.
  std::vector<std::string> send(const std::optional<std::string>& text) {
    std::vector<std::string> answers;
    // The callback writes to a local by reference, so the call must be settled before this
    // function returns. The temporary PendingCall dies at the end of this statement, which leaves
    // no later answer as long as nobody keeps a copy.
    handle_message(text, functions, opener, commands,
                   PendingCall([&answers](std::string wire) { answers.push_back(wire); }));
    return answers;
  }
};

TEST(ShellTransport, EveryMessageGetsExactlyOneAnswer) {
  struct Case {
    std::optional<std::string> text;
    std::string answer;
  };
  // nullopt stands for a message that was not a string. Absent and null `args` are both accepted,
  // an array is not. Window actions match by exact case, while the URL scheme does not: HTTP:
  // passes. A bare "https" with no colon is refused.
  const std::vector<Case> cases{
      {std::nullopt, R"({"err":"Message invalide: une chaîne JSON {cmd, args} est attendue"})"},
      {"{", R"({"err":"Message invalide: un objet JSON {cmd, args} est attendu"})"},
      {"[1]", R"({"err":"Message invalide: un objet JSON {cmd, args} est attendu"})"},
      {R"({"args":{}})", R"({"err":"Message invalide: le nom de commande \"cmd\" manque"})"},
      {R"({"cmd":7})", R"({"err":"Message invalide: le nom de commande \"cmd\" manque"})"},
      {R"({"cmd":"get_platform"})", R"({"ok":"fine"})"},
      {R"({"cmd":"get_platform","args":null})", R"({"ok":"fine"})"},
      {R"({"cmd":"refused","args":{}})", R"({"err":"Commande inconnue: refused"})"},
      {R"({"cmd":"throws","args":{}})", R"({"err":"Erreur interne: boom"})"},
      {R"({"cmd":"window:minimize","args":{}})", R"({"ok":null})"},
      {R"({"cmd":"window:toggle_maximize"})", R"({"ok":null})"},
      {R"({"cmd":"window:close","args":{}})", R"({"ok":null})"},
      {R"({"cmd":"window:start_dragging","args":{}})", R"({"ok":null})"},
      {R"({"cmd":"window:hide","args":{}})", R"({"err":"Action non autorisée: window:hide"})"},
      {R"({"cmd":"window:set_title","args":{"title":"x"}})",
       R"({"err":"Action non autorisée: window:set_title"})"},
      {R"({"cmd":"window:Minimize","args":{}})",
       R"({"err":"Action non autorisée: window:Minimize"})"},
      {R"({"cmd":"window:minimize","args":[]})",
       R"({"err":"Arguments invalides pour la commande window:minimize: un objet JSON est attendu"})"},
      {R"({"cmd":"opener:open_url","args":{"url":"https://example.com/a?b"}})", R"({"ok":null})"},
      {R"({"cmd":"opener:open_url","args":{"url":"HTTP://example.com"}})", R"({"ok":null})"},
      {R"({"cmd":"opener:open_url","args":{"url":"mailto:a@b.c?attach=/home/u/.ssh/id_ed25519"}})",
       R"({"err":"Adresse non autorisée: mailto:a@b.c?attach=/home/u/.ssh/id_ed25519"})"},
      {R"({"cmd":"opener:open_url","args":{"url":"tel:+33100000000"}})",
       R"({"err":"Adresse non autorisée: tel:+33100000000"})"},
      {R"({"cmd":"opener:open_url","args":{"url":"file:///etc/passwd"}})",
       R"({"err":"Adresse non autorisée: file:///etc/passwd"})"},
      {R"({"cmd":"opener:open_url","args":{"url":"javascript:void 0"}})",
       R"({"err":"Adresse non autorisée: javascript:void 0"})"},
      {R"({"cmd":"opener:open_url","args":{"url":"https"}})",
       R"({"err":"Adresse non autorisée: https"})"},
      {R"({"cmd":"opener:open_url","args":{}})",
       R"({"err":"Argument manquant 'url' pour la commande opener:open_url"})"},
      {R"({"cmd":"opener:open_url","args":{"url":1}})",
       R"({"err":"Argument 'url' de la commande opener:open_url: une chaîne de caractères est attendue"})"},
      {R"({"cmd":"opener:open_path","args":{"path":"/tmp"}})",
       R"({"err":"Action non autorisée: opener:open_path"})"},
  };
  Harness h;
  for (const Case& c : cases) {
    // Comparing with a one-element vector makes a missing answer fail as well as a second one.
    EXPECT_EQ(h.send(c.text), std::vector<std::string>{c.answer})
        << c.text.value_or("<not a string>");
  }
  // One harness serves the whole table, so this list follows the table's order. Refused actions
  // must leave nothing here, and accepted URLs arrive as sent, capitals included.
  EXPECT_EQ(h.functions.calls,
            (std::vector<std::string>{"minimize", "toggle_maximize", "close", "start_dragging",
                                      "open_url https://example.com/a?b",
                                      "open_url HTTP://example.com"}));
  // Reserved names never reach the router, whatever they are.
  for (const std::string& routed : h.routed) {
    EXPECT_FALSE(routed.starts_with("window:") || routed.starts_with("opener:")) << routed;
  }
}

TEST(ShellTransport, OnlyItemsInsideTheApplicationsFolderAreRevealed) {
  Harness h;
  const std::string apps = h.folders.apps();
  const std::string root = h.folders.root.string();
  // Goes through the whole transport, with the JSON built by dump() so that the path is escaped
  // properly. at(0) throws if no answer came.
  auto reveal = [&h](const std::string& path) {
    return h.send(Json{{"cmd", "opener:reveal_item"}, {"args", {{"path", path}}}}.dump()).at(0);
  };
  // The refusal quotes the path as the page sent it, not a resolved form.
  auto refused = [](const std::string& path) {
    return Json{{"err", "Élément non autorisé: " + path}}.dump();
  };
  struct Case {
    std::string path;
    std::string answer;
  };
  // Missing.app lies inside the folder, so it gets past the scope check and the fake reports it as
  // not found. The folder itself is refused, and so is "/./Torvane.app", although it leads to an
  // allowed item. The `out` paths check that links are resolved before the comparison.
  const Case cases[] = {
      {apps + "/Torvane.app", R"({"ok":null})"},
      {apps + "/Torvane.app/", R"({"ok":null})"},
      {apps + "/Missing.app",
       Json{{"err", "Élément introuvable: " + apps + "/Missing.app"}}.dump()},
      // Outside, whether the path exists or not, the answer is the same.
      {root + "/private/secret", refused(root + "/private/secret")},
      {root + "/private/nothing", refused(root + "/private/nothing")},
      {"/etc/passwd", refused("/etc/passwd")},
      {apps, refused(apps)},
      {apps + "/../private/secret", refused(apps + "/../private/secret")},
      {apps + "/./Torvane.app", refused(apps + "/./Torvane.app")},
      {apps + "/out/secret", refused(apps + "/out/secret")},
      {apps + "/out/nothing", refused(apps + "/out/nothing")},
      {"Torvane.app", refused("Torvane.app")},
      {"", refused("")},
  };
  for (const Case& c : cases) EXPECT_EQ(reveal(c.path), c.answer) << c.path;
  // Missing.app is absent because the fake fails before recording. The trailing slash survives, so
  // the path is handed on unchanged.
  EXPECT_EQ(h.functions.calls, (std::vector<std::string>{"reveal_item " + apps + "/Torvane.app",
                                                         "reveal_item " + apps + "/Torvane.app/"}));
}

TEST(ShellTransport, TheOpenerIsRefusedUntilRegistered) {
  Harness h;
  // With no scope set, even an https URL that is accepted elsewhere gets the same refusal as an
  // unknown action.
  h.opener.reset();
  EXPECT_EQ(h.send(R"({"cmd":"opener:open_url","args":{"url":"https://example.com"}})"),
            std::vector<std::string>{R"({"err":"Action non autorisée: opener:open_url"})"});
  EXPECT_TRUE(h.functions.calls.empty());
}

TEST(ShellTransport, ACallDroppedWithoutAnswerStillSettles) {
  std::vector<std::string> answers;
  {
    PendingCall call([&answers](std::string wire) { answers.push_back(wire); });
    // Both handles die at the closing brace, `copy` first. One error is expected, not one per
    // handle.
    PendingCall copy = call;  // copies share the one answer
  }
  EXPECT_EQ(answers,
            std::vector<std::string>{R"({"err":"Erreur interne: la commande n'a pas répondu"})"});
}

TEST(ShellTransport, ConcurrentAnswersDeliverOnlyTheFirst) {
  std::atomic<int> delivered{0};
  {
    PendingCall call([&delivered](std::string) { delivered.fetch_add(1); });
    // Declared after `call`, so the threads are joined before `call` is destroyed. Each thread
    // holds its own copy, and 8 threads with 100 attempts each make 800 answers, of which one may
    // get through.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([call] {
        for (int j = 0; j < 100; ++j) call.answer(R"({"ok":null})");
      });
    }
  }
  EXPECT_EQ(delivered.load(), 1);
}

TEST(ShellEventQueue, ConcurrentProducersKeepTheirOrderAndShareFlushes) {
  EventQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::atomic<int> flushes_requested{0};
  {
    // Leaving this block joins the producers, so all 20,000 events are queued before the script is
    // taken.
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&queue, &flushes_requested, t] {
        for (int i = 0; i < kEach; ++i) {
          auto pushed = queue.push("install-progress", Json{{"t", t}, {"i", i}}.dump());
          // A failed ASSERT inside the lambda only ends that producer; the batch size check below
          // then catches the gap.
          ASSERT_TRUE(pushed);
          // push yields true when the caller has to schedule a flush, and false when one is
          // already pending.
          if (*pushed) flushes_requested.fetch_add(1);
        }
      });
    }
  }
  const std::string script = queue.take_script();
  const std::string prefix = "window.__meridane&&window.__meridane.dispatch(";
  ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(")"));
  // Cuts off the 46-character prefix and the closing parenthesis. With [["a",{}]] as the argument
  // the script has 57 characters, and 57 - 46 - 1 = 10 are parsed.
  const Json batch = Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  ASSERT_EQ(batch.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds the next index expected from each producer. Threads may interleave, so t0:0, t1:0, t0:1
  // passes, but t0:1 ahead of t0:0 fails.
  std::vector<int> next(kThreads, 0);
  for (const Json& entry : batch) {
    ASSERT_EQ(entry[0], "install-progress");
    const int t = entry[1]["t"].get<int>();
    ASSERT_EQ(entry[1]["i"].get<int>(), next[t]++);
  }
  // Nothing was taken while producing, so a single flush was asked for.
  EXPECT_EQ(flushes_requested.load(), 1);
  EXPECT_EQ(queue.take_script(), "");
  // Taking the script rearms the request: the first push afterwards asks for a flush again.
  EXPECT_EQ(queue.push("install-progress", "{}"), true);
}

TEST(ShellEventQueue, RefusesWhatCannotBeDelivered) {
  EventQueue queue;
  // Payloads are pasted into a script: anything that is not JSON stays out of it.
  for (const char* bad : {"", "{", "1); alert(1", "{} ; x()", "undefined"}) {
    EXPECT_EQ(queue.push("install-progress", bad),
              std::unexpected(std::string("charge utile JSON invalide")))
        << bad;
  }
  EXPECT_EQ(queue.take_script(), "");
  // This checks only that the push was accepted, not its flush flag. The payload stays queued on
  // purpose, so that the last check shows close() discarding it.
  ASSERT_TRUE(queue.push("install-progress", R"({"status":"</script>\u2028"})"));
  queue.close();
  EXPECT_EQ(queue.push("install-progress", "{}"),
            std::unexpected(std::string("la fenêtre est fermée")));
  EXPECT_EQ(queue.take_script(), "");
}

TEST(ShellConfig, TheWindowAndWhereThePageComesFrom) {
  const AppConfig config = app_config(EmbeddedPage{});
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Meridane Launcher");
  EXPECT_EQ(config.window.width, 1000);
  EXPECT_EQ(config.window.height, 700);
  EXPECT_FALSE(config.window.decorations);
  EXPECT_FALSE(config.window.maximizable);
  EXPECT_EQ(config.version, build::kVersion);
  EXPECT_EQ(config.identifier, "com.meridane.launcher");
  EXPECT_EQ(start_url(config), "app://localhost/");

  // A copy, because the origin checks below still need the configuration without a dev server.
  AppConfig dev = config;
  dev.dev_server_url = "http://localhost:1420";
  EXPECT_EQ(start_url(dev), "http://localhost:1420");
  EXPECT_EQ(page_origin(dev), "http://localhost:1420");

  struct Case {
    const char* uri;
    bool inside;
  };
  for (const Case& c :
       {Case{"app://localhost/", true}, Case{"app://localhost", true},
        Case{"app://localhost/assets/x.png?v=1", true}, Case{"app://localhost.evil/", false},
        Case{"app://localhostx", false}, Case{"https://example.com/", false},
        Case{"about:blank", false}, Case{"asset://localhost/etc/passwd", false}}) {
    EXPECT_EQ(is_within_origin(page_origin(config), c.uri), c.inside) << c.uri;
  }
  EXPECT_TRUE(is_within_origin(page_origin(dev), "http://localhost:1420/src/main.tsx"));
  // The same boundary rule applies to ports: 14200 starts with 1420 but is another server.
  EXPECT_FALSE(is_within_origin(page_origin(dev), "http://localhost:14200/"));
}

}  // namespace
}  // namespace meridane::shell
