// spallow_render_once NOISE WIDTH HEIGHT [reference]: renders one frame (Add, Wrap Back, Amount
// 50) through the render pass and names the kernels used. Run under callgrind by
// bench/instructions_per_pixel, which counts the instructions of the render alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/render_pass.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s NOISE WIDTH HEIGHT [reference]\n", argv[0]);
    return 2;
  }
  spallow::NoiseSettings settings;
  settings.noise = std::atoi(argv[1]);
  settings.amount = 0.5f;
  settings.originalAlpha = 1;
  settings.overflow = 2;
  const int32_t width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const bool reference = argc > 4 && std::strcmp(argv[4], "reference") == 0;
  if (width <= 0 || height <= 0) return 2;
  std::vector<uint8_t> in(4 * static_cast<size_t>(width) * static_cast<size_t>(height));
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  std::vector<uint8_t> out(in.size());
  const spallow::ConstImage input{in.data(), 4 * width, width, height};
  const spallow::Image output{out.data(), 4 * width, width, height};
  spallow::RenderFrame(
      settings, spallow::AlphaPosition::First, input, output,
      reference ? spallow::KernelChoice::Reference : spallow::KernelChoice::Fastest);
  std::printf("%s\n", reference ? "reference" : spallow::FastestKernelTarget());
  return 0;
}
