// spallow_sample MODULE OUT.png: renders a built-in test frame through the module's exported
// Render (Uniform Random, Add, Wrap Back, Amount 40) and writes it as an RGBA PNG.
#include <dlfcn.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_records.h"

namespace {

constexpr int32_t kWidth = 640, kHeight = 360;

// A colour gradient under an alpha with a hard-edged disc and a soft ramp; alpha is byte 0.
std::vector<uint8_t> TestFrame() {
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4];
      const double dx = x - 200.0, dy = y - 180.0;
      const bool inDisc = dx * dx + dy * dy < 120.0 * 120.0;
      // The 279 columns right of 360 climb from 0 to 255: x = 500 gives 140 * 255 / 279 = 127, and
      // the last, x = 639, gives exactly 255. The disc ends before x = 320, so it never meets the
      // ramp.
      const auto ramp = static_cast<uint8_t>(x > 360 ? (x - 360) * 255 / 279 : 0);
      p[0] = inDisc ? 255 : ramp;
      p[1] = static_cast<uint8_t>(x * 255 / (kWidth - 1));
      p[2] = static_cast<uint8_t>(y * 255 / (kHeight - 1));
      p[3] = 160;
    }
  return pixels;
}

// libpng reports errors by longjmp, so nothing that outlives the jump is changed in here.
bool Encode(png_structp png, png_infop info, FILE* file, const std::vector<uint8_t>& rgba) {
  // png_create_write_struct gets no error callbacks, so a libpng error in a call below returns
  // here with a nonzero value; the jump target must be set before the first of them. The caller
  // keeps png, info and file and releases them after either result.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < kHeight; ++y)
    png_write_row(png, &rgba[static_cast<size_t>(y) * kWidth * 4]);
  png_write_end(png, nullptr);
  return true;
}

// Written beside the target and renamed into place, so no partial file is ever left there.
bool WritePng(const std::string& path, const std::vector<uint8_t>& argb) {
  std::vector<uint8_t> rgba(argb.size());
  // Moves alpha from the front to the back: bytes 255, 10, 20, 160 (A, R, G, B) are stored as 10,
  // 20, 160, 255.
  for (size_t i = 0; i < argb.size(); i += 4) {
    rgba[i] = argb[i + 1];
    rgba[i + 1] = argb[i + 2];
    rgba[i + 2] = argb[i + 3];
    rgba[i + 3] = argb[i];
  }
  const std::string temporary = path + ".partial";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    std::perror(temporary.c_str());
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // A null png gives a null info, and a null info keeps Encode from running, so either failed
  // allocation ends as ok = false.
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr && Encode(png, info, file, rgba);
  png_destroy_write_struct(&png, &info);
  // fclose stands first so the file is closed even after a failed encode. Its result counts
  // because buffered bytes may fail to reach the disk only now.
  ok = std::fclose(file) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE OUT.png\n", argv[0]);
    return 2;
  }
  // RTLD_NOW makes an unresolved function fail here, where dlerror can explain it, and not in the
  // middle of Render.
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  auto render = reinterpret_cast<RenderFn>(dlsym(module, "Render"));
  if (render == nullptr) {
    std::fprintf(stderr, "%s exports no Render\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> in = TestFrame();
  std::vector<uint8_t> out(in.size());
  // Both arrays start zeroed, so a parameter not set below reaches the module as 0. params points
  // into records, which therefore has to stay in place until Render returns.
  std::array<ParamRecord, kParamCount> records{};
  std::array<ParamRecord*, kParamCount> params{};
  for (size_t i = 0; i < records.size(); ++i) params[i] = &records[i];
  PixelWorld& input = records[kParamInputLayer].value.world;
  input.data = in.data();
  input.rowBytes = kWidth * 4;
  input.width = kWidth;
  input.height = kHeight;
  // Copied after input is filled, so both worlds agree on size and row stride and differ only in
  // the pixels they point to.
  PixelWorld output = input;
  output.data = out.data();
  records[kParamNoise].value.popup.value = 1;
  records[kParamAmount].value.floatSlider.value = 40.0;
  records[kParamOriginalAlpha].value.popup.value = 1;
  records[kParamOverflow].value.popup.value = 2;
  HostInput host{};
  HostOutput result{};
  const int32_t code = render(&host, &result, params.data(), kEntryVariantCurrent, &output);
  if (code != 0) {
    std::fprintf(stderr, "Render returned %d\n", code);
    return 1;
  }
  if (!WritePng(argv[2], out)) return 1;
  std::printf("wrote %s (%dx%d, Uniform Random, Add, Wrap Back, Amount 40)\n", argv[2], kWidth,
              kHeight);
  return 0;
}
