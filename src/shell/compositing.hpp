#pragma once
// Whether the window's compositing has a GPU behind it, and how the page learns it. The page
// keeps its endless animations and backdrop blurs for a GPU: a software compositor redraws the
// whole window for every animation step, which keeps an idle window busy on a core or two.

#include <string_view>

namespace meridane::shell {

// False for GL renderers that draw on the CPU (Mesa's llvmpipe and softpipe, lavapipe behind
// zink, SwiftShader, the old software rasteriser, Windows' basic render driver) and for an
// unknown renderer: a pulse wrongly kept costs far more than a pulse wrongly held still.
bool renders_on_gpu(std::string_view gl_renderer);

// The one script that marks the page's root, fixed text either way. Harmless before the
// document has its root element; the next load's mark follows anyway.
std::string_view compositing_mark_script(bool gpu);

}  // namespace meridane::shell
