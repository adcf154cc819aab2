/*
 * Decides from the GL renderer's name whether drawing is done by a GPU, and picks the script that
 * tells the page so. A blank name counts as software; otherwise one known software name anywhere
 * in the text is enough, as in "Gallium on llvmpipe".
 */
#include "shell/compositing.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace meridane::shell {
namespace {

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  // Bytes go through unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  const auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
}

}  // namespace

bool renders_on_gpu(std::string_view gl_renderer) {
  constexpr std::array<std::string_view, 7> kSoftware{
      "llvmpipe",
      "softpipe",
      "lavapipe",
      "swiftshader",
      "software rasterizer",
      "swrast",
      "basic render driver",
  };
  if (gl_renderer.find_first_not_of(" \t") == std::string_view::npos) return false;
  return std::none_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view word) {
    return contains_ignoring_case(gl_renderer, word);
  });
}

std::string_view compositing_mark_script(bool gpu) {
  return gpu ? R"(document.documentElement&&(document.documentElement.dataset.compositing="gpu"))"
             : R"(document.documentElement&&(document.documentElement.dataset.compositing="software"))";
}

}  // namespace meridane::shell
