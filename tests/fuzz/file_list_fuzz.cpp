// A file list as it arrives from the network, packed or as text. It must never crash, and a zstd
// frame may not make it allocate beyond the bound a list has. What it accepts is a valid list that
// survives both of its travelling forms unchanged; what it refuses it says is a file list's fault.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "product/file_list.hpp"

namespace {

[[noreturn]] void broken(const char* property, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto list = meridane::parse_file_list_bytes(bytes);
  if (!list) {
    if (!list.error().starts_with("file list: ")) broken("a refusal names the list", list.error());
    return 0;
  }
  if (auto valid = meridane::validate_file_list(*list); !valid)
    broken("an accepted list is valid", valid.error());
  const std::string text = meridane::file_list_json(*list).dump();
  const auto from_text = meridane::parse_file_list_bytes(text);
  if (!from_text || *from_text != *list) broken("the text form reads back", text);
  const auto packed = meridane::pack_file_list(*list);
  if (!packed) broken("an accepted list packs", packed.error());
  const auto unpacked = meridane::parse_file_list_bytes(*packed);
  if (!unpacked || *unpacked != *list) broken("the packed form reads back", text);
  if (meridane::file_list_digest(*unpacked) != meridane::file_list_digest(*list))
    broken("the digest does not depend on the form", text);
  return 0;
}
