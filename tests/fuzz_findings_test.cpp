// Inputs the fuzz targets care about, replayed where the fuzzers cannot look: the replacement
// script read by bash itself, and reader messages the page has to show.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "install/self_update.hpp"
#include "suite/manifest.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using Paths = std::array<std::string, 3>;  // running bundle, new bundle, staging folder
using Call = std::vector<std::string>;

// The seeds of the script target, split the way the target splits its input.
std::vector<Paths> script_samples() {
  std::vector<Paths> out{
      {"/Applications/Meridane Launcher.app", "/tmp/u/Meridane Launcher.app", "/tmp/u"},
      {"", "-rf", "--"},
      {"/x/trailing\\", "/x/\\\\", "/x/\\\"\\$\\`"},
      {"/x/${IFS}*?[a]{b,c}~", "/x/'single' \"double\"", "/x/\n/\r/\t/\x1b[0m"},
  };
  const fs::path seeds = fs::path(MERIDANE_SOURCE_DIR) / "tests/fuzz/seeds/script_fuzz";
  for (const auto& entry : fs::directory_iterator(seeds)) {
    Paths& paths = out.emplace_back(Paths{"/a.app", "/b.app", "/c"});
    const std::string bytes = read_whole_file(entry.path()).value();
    std::string_view input = bytes;
    for (std::string& path : paths) {
      if (input.empty()) break;
      const auto nul = input.find('\0');
      path = std::string(input.substr(0, nul));
      input = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
    }
  }
  return out;
}

// Every command the script runs, as bash split its words: each tool is a shell function that
// records its arguments, so nothing of the script is evaluated twice or run for real.
std::vector<Call> run_with_recorders(const std::string& script, const fs::path& dir) {
  const fs::path file = dir / "script.sh", log = dir / "calls";
  std::string prelude =
      "rec() { printf '%s\\0' \"$#\" \"$@\" >> " + test::shell_quote(log.string()) + "; }\n";
  for (const char* tool : {"sleep", "rm", "cp", "mv", "open", "echo", "exchange"})
    prelude += std::string(tool) + "() { rec " + tool + " \"$@\"; }\n";
  // The new bundle counts as usable, so the restore branch stays untouched.
  prelude += "[() { rec [ \"$@\"; return 1; }\n";
  test::write_file(file, prelude + script);
  EXPECT_EQ(test::sh("bash " + test::shell_quote(file.string()) + " </dev/null"), 0);

  std::vector<Call> calls;
  const std::string bytes = read_whole_file(log).value_or("");
  std::vector<std::string> fields;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto nul = bytes.find('\0', pos);
    fields.push_back(bytes.substr(pos, nul - pos));
    pos = nul + 1;
  }
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t count = std::stoul(fields[i++]);
    calls.emplace_back(fields.begin() + static_cast<long>(i),
                       fields.begin() + static_cast<long>(i + count));
    i += count;
  }
  return calls;
}

TEST(FuzzFindings, ScriptWordsAreThePathsExactly) {
  const std::string exe = "/Contents/MacOS/meridane-launcher";
  for (const Paths& p : script_samples()) {
    SCOPED_TRACE(testing::PrintToString(p));
    test::TempDir dir;
    // The work folder is real: the script appends to a log in it.
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const std::string script = update_script_text({p[0], p[1], p[2], work});
    test::write_file(dir / "checked.sh", script);
    EXPECT_EQ(test::sh("bash -n " + test::shell_quote((dir / "checked.sh").string())), 0);

    // A function cannot stand for a command named by its path: the swap goes through one whose
    // first word is that path.
    const std::string swap = "\"$OLD_APP" + exe + "\" --exchange-bundles";
    std::string recorded = script;
    recorded.replace(recorded.find(swap), swap.size(), "exchange " + swap);
    const std::string self = (dir / "script.sh").string();
    const std::string log = (work / "update.log").string();
    EXPECT_EQ(run_with_recorders(recorded, dir.path()),
              (std::vector<Call>{
                  {"sleep", "5"},
                  {"exchange", p[0] + exe, "--exchange-bundles", p[1], p[0]},
                  {"[", "!", "-f", p[0] + exe, "]"},
                  {"[", "!", "-x", p[0] + exe, "]"},
                  {"open", p[0]},
                  {"rm", "-rf", p[2]},
                  {"rm", "-f", self},
                  {"[", "-s", log, "]"},
                  {"rm", "-rf", work.string()},
              }));
  }
}

// Refusals the page shows must be text and must say where the problem is.
TEST(FuzzFindings, ManifestRefusalsAreTextAndNameThePlace) {
  const std::pair<std::string, std::string> cases[] = {
      // The reader quotes the bytes it last read, which may stop inside a character.
      {"{\"torvane\": \xC3\xA9}",
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal; "
       "last read: '\"torvane\": \xEF\xBF\xBD'"},
      // A number beyond a double's range, where a member is expected.
      {"{\"torvane\":{\"version\":\"1\",\n\"message\":9999E9990}}",
       "number overflow parsing '9999E9990' at line 2, column 19"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_remote_versions(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(is_valid_utf8(parsed.error())) << parsed.error();
    EXPECT_EQ(parsed.error(), message);
  }
}

}  // namespace
}  // namespace meridane
