#pragma once
// What EGL tells about the GL that WebKit will draw with, asked before and after the toolkit
// starts. EGL only: no GTK, no WebKit.

namespace meridane::shell {

// Whether WebKit composites the window on a GPU: not when its compositing is switched off, and
// not when the GL it would get draws on the CPU. Loads a GL driver when a device may be a GPU,
// so it belongs on a thread of its own. Logs its answer.
bool compositing_has_gpu();

// Chooses WebKit's shared-memory renderer when no device can be a GPU. Before GTK and WebKit
// start: they read the environment from threads of their own.
void prefer_shared_memory_renderer_without_gpu();

}  // namespace meridane::shell
