// meridane-delta: the publisher's tool for delta updates. Lists a bundle tree, makes the patch
// set between two trees, and applies one the way the launcher does (for tests and benches).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "product/apply_patch.hpp"
#include "product/file_list.hpp"
#include "product/patch_set.hpp"

namespace {

using namespace meridane;

constexpr std::string_view kUsage =
    "usage: meridane-delta list ROOT > LIST.json\n"
    "       meridane-delta pack LIST > LIST.zst\n"
    "       meridane-delta show LIST > LIST.json\n"
    "       meridane-delta diff OLD_ROOT NEW_ROOT OUT_PATCHSET\n"
    "       meridane-delta apply INSTALLED_ROOT OLD_LIST PATCHSET NEW_LIST OUT_ROOT\n";

[[nodiscard]] Result<FileList> read_list(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(path + ": " + text.error());
  auto list = parse_file_list_bytes(*text);
  if (!list) return fail(path + ": " + list.error());
  return list;
}

[[nodiscard]] Result<void> run(const std::vector<std::string>& args) {
  const std::string_view command = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (command == "list" && args.size() == 2) {
    auto list = list_tree(args[1]);
    if (!list) return fail(list.error());
    if (auto valid = validate_file_list(*list); !valid) return fail(valid.error());
    std::cout << file_list_json(*list).dump(1) << '\n';
    return {};
  }
  // A list as the index names it (one zstd frame), and back: either form is read.
  if (command == "pack" && args.size() == 2) {
    auto list = read_list(args[1]);
    if (!list) return fail(list.error());
    auto packed = pack_file_list(*list);
    if (!packed) return fail(packed.error());
    std::cout << *packed;
    return std::cout.flush() ? Result<void>{} : fail("cannot write the packed list");
  }
  if (command == "show" && args.size() == 2) {
    auto list = read_list(args[1]);
    if (!list) return fail(list.error());
    std::cout << file_list_json(*list).dump(1) << '\n';
    return {};
  }
  if (command == "diff" && args.size() == 4) return make_patch_set(args[1], args[2], args[3]);
  if (command == "apply" && args.size() == 6) {
    auto old_list = read_list(args[2]);
    if (!old_list) return fail(old_list.error());
    auto new_list = read_list(args[4]);
    if (!new_list) return fail(new_list.error());
    return apply_patch_set(args[1], *old_list, args[3], *new_list, args[5]);
  }
  std::fputs(kUsage.data(), stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto done = run(args); !done) {
    std::cerr << "meridane-delta: " << done.error() << '\n';
    return 1;
  }
  return 0;
}
