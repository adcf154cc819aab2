// Which GL renderers count as a GPU for the page's endless animations.

#include <gtest/gtest.h>

#include "shell/compositing.hpp"

namespace meridane::shell {
namespace {

TEST(Compositing, RenderersThatDrawOnTheCpuAreNoGpu) {
  const struct {
    const char* renderer;
    bool gpu;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", false},
      {"softpipe", false},
      {"zink Vulkan 1.3(lavapipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", false},
      {"Google SwiftShader", false},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", false},
      {"Software Rasterizer", false},
      {"Mesa DRI swrast", false},
      {"D3D12 (Microsoft Basic Render Driver)", false},
      {"LLVMPIPE", false},
      // No renderer at all: no EGL display, no context.
      {"", false},
      {"  ", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", true},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", true},
      {"virgl (Apple M1)", true},
      {"D3D12 (NVIDIA GeForce RTX 3060)", true},
      {"Apple M2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(renders_on_gpu(c.renderer), c.gpu) << c.renderer;
}

}  // namespace
}  // namespace meridane::shell
