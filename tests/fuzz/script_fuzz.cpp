// The replacement script built from arbitrary paths. The input holds up to four paths separated
// by NUL bytes (no path can contain one): the running bundle, the new bundle, the staging folder,
// the work folder. Read the way bash reads a double-quoted word, each quoted part must give back
// its path exactly, and no `"`, `$` or backquote may stand unescaped inside the quotes; everything
// around the four parts is the fixed text, byte for byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "install/self_update.hpp"

namespace {

[[noreturn]] void broken(const char* property, std::string_view script) {
  std::fprintf(stderr, "property broken: %s\n--- script ---\n%.*s\n", property,
               static_cast<int>(script.size()), script.data());
  std::abort();
}

constexpr std::string_view kHead = "#!/bin/bash\nsleep 5\nOLD_APP=\"";
constexpr std::string_view kBetween[] = {"\"\nNEW_APP=\"", "\"\nSTAGING=\"", "\"\nWORK=\""};
constexpr std::string_view kTail =
    "\"\n"
    "BACKUP=\"$NEW_APP\"\n"
    "LOG=\"$WORK/update.log\"\n"
    "fail() { echo \"FAIL: $1\" >> \"$LOG\"; exit 1; }\n"
    "if ! \"$OLD_APP/Contents/MacOS/meridane-launcher\" --exchange-bundles \"$NEW_APP\" "
    "\"$OLD_APP\" 2>> \"$LOG\"; then\n"
    "    open \"$OLD_APP\"\n"
    "    fail \"swap refused, launcher unchanged\"\n"
    "fi\n"
    "if [ ! -f \"$OLD_APP/Contents/MacOS/meridane-launcher\" ] || "
    "[ ! -x \"$OLD_APP/Contents/MacOS/meridane-launcher\" ]; then\n"
    "    \"$BACKUP/Contents/MacOS/meridane-launcher\" --exchange-bundles \"$BACKUP\" \"$OLD_APP\" "
    "2>> \"$LOG\" || fail \"restore refused, old launcher kept in $BACKUP\"\n"
    "    echo \"FAIL: restored backup\" >> \"$LOG\"\n"
    "fi\n"
    "open \"$OLD_APP\" || fail \"open failed, old launcher kept in $BACKUP\"\n"
    "rm -rf \"$STAGING\" || fail \"clean-up failed\"\n"
    "rm -f \"$0\"\n"
    "[ -s \"$LOG\" ] || rm -rf \"$WORK\"\n";

class Reader {
 public:
  explicit Reader(std::string_view script) : s_(script) {}

  void literal(std::string_view text) {
    if (s_.substr(pos_, text.size()) != text) broken("fixed text around the paths", s_);
    pos_ += text.size();
  }

  // The inside of a double-quoted word up to its closing quote, with the escapes undone. Inside
  // double quotes bash gives a backslash meaning only before `"`, `\`, `$`, a backquote and a
  // line feed; the builder escapes every backslash, so any other pairing means it missed one.
  std::string quoted_word() {
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) broken("a backslash ends the script", s_);
        const char next = s_[pos_ + 1];
        if (next != '"' && next != '\\' && next != '$' && next != '`')
          broken("a backslash left unescaped", s_);
        out += next;
        pos_ += 2;
        continue;
      }
      if (c == '"') return out;
      if (c == '$' || c == '`') broken("an unescaped $ or backquote inside the quotes", s_);
      out += c;
      ++pos_;
    }
    broken("the quotes never close", s_);
  }

  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string, 4> paths{"/Applications/Meridane Launcher.app",
                                   "/Applications/.Meridane Launcher.app.update-Ab12Cd/New.app",
                                   "/Applications/.Meridane Launcher.app.update-Ab12Cd",
                                   "/tmp/meridane-501/meridane-update-Xy34Zw"};
  for (std::size_t i = 0; i < paths.size() && !input.empty(); ++i) {
    const std::size_t nul = input.find('\0');
    paths[i] = std::string(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  }

  const std::string script = meridane::update_script_text({paths[0], paths[1], paths[2], paths[3]});
  Reader r(script);
  r.literal(kHead);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) r.literal(kBetween[i - 1]);
    if (r.quoted_word() != paths[i]) broken("a path comes back exactly", script);
  }
  r.literal(kTail);
  if (!r.at_end()) broken("nothing after the last line", script);
  return 0;
}
