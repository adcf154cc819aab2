#include "shell/renderer_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "shell/compositing.hpp"
#include "shell/texts.hpp"

namespace meridane::shell {
namespace {

bool has_extension(const char* extensions, std::string_view name) {
  if (extensions == nullptr) return false;
  for (std::string_view rest = extensions; !rest.empty();) {
    const size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Whether EGL sees a device that could be a GPU: one with a DRM node that is not its software
// rasteriser. Cheap, with no GL driver to load; true when EGL cannot enumerate its devices.
bool egl_may_have_gpu() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_EXT_device_enumeration") ||
      !has_extension(client, "EGL_EXT_device_query")) {
    return true;
  }
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint count = 0;
  if (query_devices == nullptr || query_string == nullptr ||
      query_devices(0, nullptr, &count) == EGL_FALSE) {
    return true;
  }
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(std::max(count, 0)));
  if (query_devices(count, devices.data(), &count) == EGL_FALSE) return true;
  devices.resize(static_cast<size_t>(std::max(count, 0)));
  return std::any_of(devices.begin(), devices.end(), [&](EGLDeviceEXT device) {
    const char* extensions = query_string(device, EGL_EXTENSIONS);
    return !has_extension(extensions, "EGL_MESA_device_software") &&
           (has_extension(extensions, "EGL_EXT_device_drm") ||
            has_extension(extensions, "EGL_EXT_device_drm_render_node"));
  });
}

// The GL_RENDERER of the GL that EGL gives this machine, or nothing when there is no such GL.
// WebKit picks its GPU the same way: a render node when there is one, else Mesa's software
// rasteriser, which is what the surfaceless platform gives as well.
std::string egl_renderer() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EGLDisplay display =
      has_extension(client, "EGL_MESA_platform_surfaceless")
          ? eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
          : eglGetDisplay(EGL_DEFAULT_DISPLAY);
  // Never terminated: EGL gives every caller in the process the same display, and WebKit may
  // be using it.
  if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) == EGL_FALSE ||
      eglBindAPI(EGL_OPENGL_ES_API) == EGL_FALSE) {
    return {};
  }
  const EGLint config_wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (eglChooseConfig(display, config_wanted, &config, 1, &configs) == EGL_FALSE || configs < 1) {
    return {};
  }
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted);
  if (context == EGL_NO_CONTEXT) return {};
  EGLSurface surface = EGL_NO_SURFACE;
  if (!has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
  }
  std::string renderer;
  // Through EGL rather than a link to GLES: libEGL is in the process already, with WebKit.
  using GetString = const unsigned char* (*)(unsigned int);
  constexpr unsigned int kGlRenderer = 0x1F01;
  auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
  if (get_string != nullptr && eglMakeCurrent(display, surface, surface, context) == EGL_TRUE) {
    if (const unsigned char* text = get_string(kGlRenderer)) {
      renderer = reinterpret_cast<const char*>(text);
    }
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  eglDestroyContext(display, context);
  eglReleaseThread();
  return renderer;
}

}  // namespace

bool compositing_has_gpu() {
  const char* disabled = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (disabled != nullptr && std::strcmp(disabled, "0") != 0) {
    log_line(text::kLogTag, text::kSoftwareByEnvironment);
    return false;
  }
  // Without a GPU device there is nothing to ask a GL driver. Loading one (llvmpipe brings all
  // of LLVM) while WebKit presents its first frames delayed them by most of a second here.
  if (!egl_may_have_gpu()) {
    log_line(text::kLogTag, text::kSoftwareWithoutDevice);
    return false;
  }
  // A device that may be a GPU: its GL says whether it draws there (a virtual card without 3D
  // falls back to llvmpipe).
  const std::string renderer = egl_renderer();
  const bool gpu = renders_on_gpu(renderer);
  log_line(text::kLogTag, text::compositing_found(gpu, renderer));
  return gpu;
}

// Without a GPU, WebKit's DMA-BUF renderer rasterises and composites the page in Mesa's software
// GL: during a download that took most of a core, with frames half a second apart, and the
// download slowed by the core it lost. WebKit's shared-memory renderer paints the same page on
// the CPU for a fraction of that. WebKit takes this choice from the environment only, so it is
// made before GTK and WebKit start threads that may read the environment. A choice the user made
// stays.
void prefer_shared_memory_renderer_without_gpu() {
  constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (std::getenv(kVariable) != nullptr || egl_may_have_gpu()) return;
  setenv(kVariable, "1", 0);
}

}  // namespace meridane::shell
