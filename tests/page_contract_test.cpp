// The page and the native side are written apart and meet only on the wire: command names and
// argument keys, event names, payload keys and the stage word the page offers a stop on. A drift
// between them type-checks and passes every test on either side alone, so these tests read the
// page's TypeScript source and hold it to the native table, the shell's reserved names and what
// the native code actually writes.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "core/router.hpp"
#include "install/download.hpp"
#include "install/progress.hpp"
#include "shell/transport.hpp"
#include "suite/diagnostics.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;

// --- Reading the page's declarations ----------------------------------------------------------
// Only the regular form the page writes them in is understood; anything else throws, so that a
// rewrite of the page's types shows up as a failure here rather than as nothing compared.

std::string page_source(const std::string& rel) {
  const fs::path path = fs::path(MERIDANE_SOURCE_DIR) / "ui/src" / rel;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Runs of white space as one space, so that a type wrapped over lines reads like one on one line.
std::string squeeze(const std::string& s) {
  return std::regex_replace(trim(s), std::regex("\\s+"), " ");
}

// A line comment starts a line or follows white space, so that "https://…" in a string stays.
std::string without_comments(const std::string& s) {
  return std::regex_replace(s, std::regex("(^|\\s)//[^\n]*|/\\*[\\s\\S]*?\\*/"), "$1");
}

// What lies between the braces of `header {`, which must occur exactly once.
std::string block(const std::string& source, const std::string& header, const std::string& file) {
  const std::string text = without_comments(source);
  const auto at = text.find(header + " {");
  if (at == std::string::npos || text.find(header + " {", at + 1) != std::string::npos)
    throw std::runtime_error(file + ": expected exactly one '" + header + " {'");
  const auto open = at + header.size() + 1;
  int depth = 0;
  for (auto i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  throw std::runtime_error(file + ": '" + header + "' is not closed");
}

struct Field {
  std::string key;
  bool optional = false;
  std::string type;  // squeezed
};

// The members of an object type's body: `key?: type;`, keys bare or quoted.
std::vector<Field> fields(const std::string& body, const std::string& where) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (const char c : body) {
    if (c == '{' || c == '(' || c == '[') ++depth;
    if (c == '}' || c == ')' || c == ']') --depth;
    if (c == ';' && depth == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  static const std::regex member(R"(^(\w+|'[^']+'|"[^"]+")(\?)?\s*:\s*([\s\S]+)$)");
  std::vector<Field> out;
  for (const auto& part : parts) {
    const std::string text = trim(part);
    if (text.empty()) continue;
    std::smatch m;
    if (!std::regex_match(text, m, member))
      throw std::runtime_error(where + ": cannot read member '" + text + "'");
    std::string key = m[1];
    if (key.front() == '\'' || key.front() == '"') key = key.substr(1, key.size() - 2);
    out.push_back({key, m[2].matched, squeeze(m[3])});
  }
  if (out.empty()) throw std::runtime_error(where + ": no members found");
  return out;
}

// The body of an inline object type `{ … }`.
std::string object_body(const std::string& type, const std::string& where) {
  if (type.size() < 2 || type.front() != '{' || type.back() != '}')
    throw std::runtime_error(where + ": expected an object type, found '" + type + "'");
  return type.substr(1, type.size() - 2);
}

// A command's arguments as "appId, url, expectedSha256?, version?": `?` marks a key that may be
// left out or null.
using Signatures = std::map<std::string, std::string>;

std::string signature(std::vector<std::pair<std::string, bool>> keys) {
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& [key, optional] : keys) {
    if (!out.empty()) out += ", ";
    out += key + (optional ? "?" : "");
  }
  return out;
}

struct PageCommand {
  std::vector<std::pair<std::string, bool>> args;
  std::string result;
};

// The `Commands` interface of `text` (the page's bridge.ts).
std::map<std::string, PageCommand> page_commands(const std::string& text) {
  const std::string where = "bridge.ts Commands";
  std::map<std::string, PageCommand> out;
  for (const Field& command : fields(block(text, "export interface Commands", where), where)) {
    const std::string at = where + "." + command.key;
    std::map<std::string, std::string> parts;
    for (const Field& f : fields(object_body(command.type, at), at)) parts[f.key] = f.type;
    if (parts.size() != 2 || !parts.contains("args") || !parts.contains("result"))
      throw std::runtime_error(at + ": expected exactly { args; result }");
    PageCommand entry{{}, parts["result"]};
    if (parts["args"] != "NoArgs") {
      for (const Field& arg : fields(object_body(parts["args"], at), at + ".args")) {
        // What the router takes: a string, or for an optional key also null or nothing.
        const bool nullable = arg.type == "string | null" || arg.type == "null | string";
        if (arg.type != "string" && !nullable)
          throw std::runtime_error(at + ".args." + arg.key + ": unsupported type " + arg.type);
        entry.args.emplace_back(arg.key, arg.optional || nullable);
      }
    }
    if (!out.emplace(command.key, entry).second) throw std::runtime_error(at + ": declared twice");
  }
  return out;
}

std::map<std::string, PageCommand> page_commands() {
  return page_commands(page_source("bridge.ts"));
}

bool is_shell_name(const std::string& name) {
  return name.starts_with("window:") || name.starts_with("opener:");
}

// One line per difference, naming the side that has it.
std::string differences(const Signatures& page, const Signatures& native) {
  std::string out;
  for (const auto& [name, args] : native) {
    auto it = page.find(name);
    if (it == page.end())
      out += "  " + name + "(" + args + ") is native only\n";
    else if (it->second != args)
      out += "  " + name + ": native (" + args + "), page (" + it->second + ")\n";
  }
  for (const auto& [name, args] : page)
    if (!native.contains(name)) out += "  " + name + "(" + args + ") is on the page only\n";
  return out;
}

TEST(PageContract, CommandsTypeMatchesTheNativeTableBothWays) {
  Signatures native;
  for (const Command& command : command_table()) {
    std::vector<std::pair<std::string, bool>> keys;
    for (const ArgSpec& arg : command.args)
      keys.emplace_back(std::string(arg.key), arg.kind == ArgKind::OptionalString);
    native.emplace(command.name, signature(keys));
  }
  Signatures page;
  for (const auto& [name, command] : page_commands())
    if (!is_shell_name(name)) page.emplace(name, signature(command.args));

  ASSERT_FALSE(native.empty());
  EXPECT_EQ(differences(page, native), "");
}

// The comparisons are only as good as the reading of the page: each form it knows, read right,
// and every form it does not know refused rather than skipped.
TEST(PageContract, ReadsTheCommandsTypeStrictly) {
  const auto read = page_commands(R"(
    export interface Commands {
      /** A comment { with braces; */
      // and a type wrapped over lines.
      plain: { args: NoArgs; result: null };
      'ns:quoted': {
        args: { appId: string; sha: string | null; later?: string };
        result: Thing[];
      };
    }
    export interface Events {})");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read.at("plain").args.empty());
  EXPECT_EQ(signature(read.at("ns:quoted").args), "appId, later?, sha?");
  EXPECT_EQ(read.at("ns:quoted").result, "Thing[]");

  const std::vector<std::pair<std::string, std::string>> refused{
      {"interface Commands { a: { args: NoArgs; result: null } }", "expected exactly one"},
      {"export interface Commands { a: { args: { n: number }; result: null } }",
       "unsupported type"},
      {"export interface Commands { a: { args: Other; result: null } }", "expected an object type"},
      {"export interface Commands { a: { args: NoArgs } }", "expected exactly { args; result }"},
      {"export interface Commands { a: { args: NoArgs; result: null }; a: { args: NoArgs; result: "
       "null } }",
       "declared twice"},
      {"export interface Commands { [name: string]: Entry }", "cannot read member"},
      {"export interface Commands { }", "no members found"},
      {"export interface Commands { a: { args: NoArgs; result: null }", "not closed"},
  };
  for (const auto& [text, error] : refused) {
    try {
      page_commands(text);
      ADD_FAILURE() << "read without complaint: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << text << "\n" << e.what();
    }
  }
}

// --- The shell's reserved names -----------------------------------------------------------------

// Stands in for the window, recording which of its functions a page call reached.
class RecordingFunctions final : public shell::ShellFunctions {
 public:
  std::vector<std::string> reached;
  Result<void> minimize() override { return reach("minimize"); }
  Result<void> toggle_maximize() override { return reach("toggle_maximize"); }
  Result<void> close() override { return reach("close"); }
  Result<void> start_dragging() override { return reach("start_dragging"); }
  Result<void> open_url(const std::string&) override { return reach("open_url"); }
  Result<void> reveal_item(const std::string&) override { return reach("reveal_item"); }

 private:
  Result<void> reach(std::string name) {
    reached.push_back(std::move(name));
    return {};
  }
};

// Every function above: one added to the shell must be reachable from the page too.
const std::set<std::string> kEveryShellFunction{"minimize",       "toggle_maximize", "close",
                                                "start_dragging", "open_url",        "reveal_item"};

// The shell keeps no list of its names: each page name is sent through the transport, which must
// take it, read exactly the page's keys and reach one function, and together they must reach all.
TEST(PageContract, ShellNamesOnThePageReachEveryShellFunction) {
  test::TempDir dir;
  const fs::path app = dir / "Applications/Torvane.app";
  fs::create_directories(app);
  const std::optional<shell::OpenerScope> opener = shell::OpenerScope{dir / "Applications"};
  // A value each key accepts; a key missing here is new to the contract and needs one.
  const std::map<std::string, std::string> samples{{"url", "https://example.org/"},
                                                   {"path", app.string()}};
  const shell::CommandHandler router = [](std::string_view name, const Json&,
                                          std::function<void(std::string)>) -> Result<void> {
    return fail("routed to the command table: " + std::string(name));
  };
  RecordingFunctions functions;
  auto send = [&](const std::string& name, const Json& args) {
    std::vector<std::string> answers;
    shell::handle_message(Json{{"cmd", name}, {"args", args}}.dump(), functions, opener, router,
                          shell::PendingCall([&](std::string wire) { answers.push_back(wire); }));
    return answers.size() == 1 ? answers[0] : std::to_string(answers.size()) + " answers";
  };

  std::set<std::string> reached;
  for (const auto& [name, command] : page_commands()) {
    if (!is_shell_name(name)) continue;
    Json args = Json::object();
    for (const auto& [key, optional] : command.args) {
      ASSERT_TRUE(samples.contains(key)) << name << ": no sample value for '" << key << "'";
      args[key] = samples.at(key);
    }
    functions.reached.clear();
    EXPECT_EQ(send(name, args), Reply{Json(nullptr)}.to_wire()) << name;
    EXPECT_EQ(functions.reached.size(), 1u) << name;
    reached.insert(functions.reached.begin(), functions.reached.end());
    for (const auto& [key, optional] : command.args) {
      Json fewer = args;
      fewer.erase(key);
      EXPECT_EQ(send(name, fewer), shell::error_wire(missing_argument_error(key, name)))
          << name << " does not read '" << key << "'";
    }
  }
  EXPECT_EQ(reached, kEveryShellFunction);
}

// --- Payloads and events -------------------------------------------------------------------------

// Each member of a flat interface of the page's types.ts, with the JSON type it stands for.
std::map<std::string, std::string> page_payload(const std::string& name) {
  const std::string where = "types.ts " + name;
  std::map<std::string, std::string> out;
  for (const Field& f :
       fields(block(page_source("types.ts"), "export interface " + name, where), where)) {
    if (f.optional || (f.type != "string" && f.type != "number" && f.type != "boolean"))
      throw std::runtime_error(where + "." + f.key + ": not a plain JSON member: " + f.type);
    out[f.key] = f.type;
  }
  return out;
}

std::map<std::string, std::string> native_payload(const Json& json) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : json.items()) out[key] = value.type_name();
  return out;
}

TEST(PageContract, PayloadTypesMatchWhatTheNativeSideWrites) {
  EXPECT_EQ(page_payload("ProgressEvent"),
            native_payload(Json::parse(to_json_text({"torvane", "Extraction...", 80.0f}))));
  EXPECT_EQ(page_payload("DiagnosticStep"),
            native_payload(to_json(DiagnosticResult{"Connexion", true, "OK"})));
  const auto commands = page_commands();
  ASSERT_TRUE(commands.contains("run_diagnostics"));
  EXPECT_EQ(commands.at("run_diagnostics").result, "DiagnosticStep[]");

  std::map<std::string, std::string> events;
  for (const Field& f :
       fields(block(page_source("bridge.ts"), "export interface Events", "bridge.ts"), "Events"))
    events[f.key] = f.type;
  EXPECT_EQ(
      events,
      (std::map<std::string, std::string>{{std::string(kInstallProgressEvent), "ProgressEvent"}}));
}

// --- Stage words ---------------------------------------------------------------------------------

// Keeps each status and refuses the event, which ends a download before it reaches the network.
class RefusingSink final : public EventSink {
 public:
  std::vector<std::string> statuses;
  Result<void> emit(std::string_view, std::string payload_json) override {
    statuses.push_back(Json::parse(payload_json).at("status").get<std::string>());
    return fail("refusé");
  }
};

// The page offers a stop only while the stage reads exactly as the download writes it; another
// text hides the button without any error anywhere.
TEST(PageContract, CancellableStageIsTheStageADownloadRunsIn) {
  const std::string text = page_source("stages.ts");
  static const std::regex constant(R"(export const CANCELLABLE_STAGE = '([^'\\\n]+)';)");
  std::smatch page;
  ASSERT_TRUE(std::regex_search(text, page, constant)) << "stages.ts: no CANCELLABLE_STAGE";

  test::TempDir dir;
  RefusingSink sink;
  test::RecordingExit exit;
  const Context ctx = test::make_context(dir.path(), sink, exit);
  DownloadRequest request;
  request.app_id = "torvane";
  request.url = ctx.service_base + "/downloads/torvane/macos";
  request.target = ctx.temp_dir / "torvane.zip";
  EXPECT_FALSE(download_archive(ctx, request));
  ASSERT_EQ(sink.statuses.size(), 1u);
  EXPECT_EQ(sink.statuses[0], page[1].str());
}

// The page ends an operation on these two words, and offers a stop on the preparing one; any
// other text leaves the card busy forever, or without its stop.
TEST(PageContract, EndingStagesAreTheNativeOnes) {
  const std::string text = page_source("stages.ts");
  const std::pair<const char*, std::string_view> words[] = {
      {"COMPLETED_STAGE", stage_words::kCompleted},
      {"RESTARTING_STAGE", stage_words::kRestarting},
      {"PREPARING_STAGE", stage_words::kPreparing},
  };
  for (const auto& [name, native] : words) {
    const std::regex constant("export const " + std::string(name) + " = '([^'\\\n]+)';");
    std::smatch page;
    ASSERT_TRUE(std::regex_search(text, page, constant)) << "stages.ts: no " << name;
    EXPECT_EQ(page[1].str(), native) << name;
  }
}

}  // namespace
}  // namespace meridane
