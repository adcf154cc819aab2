// meridane-delta: the publisher's tool for delta updates. Lists a bundle tree, makes the patch
// set between two trees, writes the index of a version's patch sets, and applies one the way the
// launcher does (for tests and benches).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "product/apply_patch.hpp"
#include "product/delta_index.hpp"
#include "product/file_list.hpp"
#include "product/patch_set.hpp"

namespace {

using namespace meridane;

constexpr std::string_view kUsage =
    "usage: meridane-delta list ROOT > LIST.json\n"
    "       meridane-delta pack LIST > LIST.zst\n"
    "       meridane-delta show LIST > LIST.json\n"
    "       meridane-delta diff OLD_ROOT NEW_ROOT OUT_PATCHSET\n"
    "       meridane-delta apply INSTALLED_ROOT OLD_LIST PATCHSET NEW_LIST OUT_ROOT\n"
    "       meridane-delta index TO LIST_URL LIST [FROM OLD_LIST_URL OLD_LIST PATCH_URL "
    "PATCHSET]...\n"
    "                            > delta.json\n";

[[nodiscard]] Result<FileList> read_list(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(path + ": " + text.error());
  auto list = parse_file_list_bytes(*text);
  if (!list) return fail(path + ": " + list.error());
  return list;
}

// A file as the index names it: its URL, and the size and digest of the bytes at `path`.
[[nodiscard]] Result<DescribedFile> describe(const std::string& url, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path + ": cannot be read");
  Sha256 digest;
  std::uint64_t size = 0;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    digest.update({buf.data(), got});
    size += got;
  }
  if (in.bad()) return fail(path + ": cannot be read");
  return DescribedFile{url, size, digest.hex()};
}

// The index of a version's patch sets, newest `from` first as given.
[[nodiscard]] Result<std::string> make_index(const std::vector<std::string>& args) {
  auto files = describe(args[2], args[3]);
  if (!files) return fail(files.error());
  DeltaIndex index{args[1], std::move(*files), {}};
  for (std::size_t i = 4; i + 5 <= args.size(); i += 5) {
    auto old_list = describe(args[i + 1], args[i + 2]);
    if (!old_list) return fail(old_list.error());
    auto patch = describe(args[i + 3], args[i + 4]);
    if (!patch) return fail(patch.error());
    index.patches.push_back({args[i], std::move(*old_list), std::move(*patch)});
  }
  std::string text = delta_index_text(index);
  // What is written is what the launcher reads: the one reader refuses nothing the writer makes.
  if (auto read = parse_delta_index(text); !read || *read != index)
    return fail("delta index: " + (read ? std::string("not read back equal") : read.error()));
  return text;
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
  if (command == "index" && args.size() >= 4 && (args.size() - 4) % 5 == 0) {
    auto text = make_index(args);
    if (!text) return fail(text.error());
    std::cout << *text;
    return std::cout.flush() ? Result<void>{} : fail("cannot write the index");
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
