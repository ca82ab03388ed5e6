// The Python module spallow: the effect on numpy arrays, with the tool's keyword names, values and
// messages, uint8 exact as the tool and uint16 or float32 alpha by the deep-alpha rules, and the
// GIL released while it renders.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect/controls.h"
#include "render/deep_alpha.h"
#include "render/parallel_render.h"
#include "render/render_pass.h"
#include "tools/cli_error.h"
#include "tools/effect_options.h"
#include "tools/params_command.h"

namespace py = pybind11;

namespace {

using spallow::AlphaPosition;
using spallow::FramePlan;
using spallow::NoiseSettings;
using spallow::controls::Control;
using spallow::controls::ControlDecl;

enum class Sample { U8, U16, F32 };

// The keywords are the tool's option names from the declaration table, '_' for '-'.
std::string Keyword(std::string_view option) {
  std::string keyword(option);
  std::replace(keyword.begin(), keyword.end(), '-', '_');
  return keyword;
}
struct Keywords {
  std::string noise = Keyword(Control(kParamNoise).option);
  std::string amount = Keyword(Control(kParamAmount).option);
  std::string originalAlpha = Keyword(Control(kParamOriginalAlpha).option);
  std::string overflow = Keyword(Control(kParamOverflow).option);
  std::string seed = Keyword(Control(kParamSeedPhase).option);
  std::string phase = Keyword(Control(kParamSeedPhase).alias);
  std::string cycle = Keyword(Control(kParamCycleRevolutions).option);
};
// Kept for the module's life: pybind11 holds on to the keywords' characters.
const Keywords& KeywordNames() {
  static const Keywords keywords;
  return keywords;
}

// An array's pixels as raw memory, so the work needs no Python object and runs without the GIL.
struct Pixels {
  uint8_t* data = nullptr;
  ptrdiff_t strides[3] = {};
  int32_t height = 0, width = 0, channels = 0;
  Sample sample = Sample::U8;

  uint8_t* At(int32_t y, int32_t x, int32_t c) const {
    return data + strides[0] * y + strides[1] * x + strides[2] * c;
  }
  size_t SampleBytes() const { return sample == Sample::U8 ? 1 : sample == Sample::U16 ? 2 : 4; }
  // The bytes the array spans, whatever the signs of its strides.
  std::pair<const uint8_t*, const uint8_t*> Span() const {
    const uint8_t* low = data;
    const uint8_t* high = data + SampleBytes();
    const int32_t extent[3] = {height, width, channels};
    for (int i = 0; i < 3; ++i) {
      const ptrdiff_t reach = strides[i] * (extent[i] - 1);
      (reach < 0 ? low : high) += reach;
    }
    return {low, high};
  }
  bool SameLayout(const Pixels& o) const {
    return data == o.data && std::equal(strides, strides + 3, o.strides);
  }
  bool Overlaps(const Pixels& o) const {
    const auto [a, b] = Span();
    const auto [c, d] = o.Span();
    return a < d && c < b;
  }
  // Four bytes a pixel, alpha among them, one row after another at any row stride.
  bool IsPackedRgba8() const {
    return sample == Sample::U8 && channels == 4 && strides[2] == 1 && strides[1] == 4;
  }
};

std::string TypeName(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

std::string Choices(const ControlDecl& control) {
  std::string names;
  for (int i = 0; i < control.popup.choiceCount; ++i) {
    const std::string_view name = control.popup.items[static_cast<size_t>(i)].name;
    if (!name.empty()) names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

std::string DefaultChoice(const ControlDecl& control) {
  return std::string(
      control.popup.items[static_cast<size_t>(control.popup.defaultChoice - 1)].name);
}

std::string Text(const py::handle& value, const char* keyword, const std::string& accepted) {
  if (!py::isinstance<py::str>(value))
    throw py::type_error(std::string(keyword) + ": expected a str (" + accepted + "), got " +
                         TypeName(value));
  std::string text = value.cast<std::string>();
  // The tool reads an empty option as one not given; here it is a mistake.
  if (text.empty())
    throw py::value_error(std::string(keyword) + ": \"\" is not a value; accepted: " + accepted);
  return text;
}

std::string Choice(const py::handle& value, const char* keyword, int32_t index) {
  return Text(value, keyword, Choices(Control(index)));
}

bool IsNumber(const py::handle& value) {
  return !py::isinstance<py::bool_>(value) &&
         (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value));
}

// A number as the tool would read it back: 17 significant digits give the same double.
std::string Number(const py::handle& value, const char* keyword) {
  if (!IsNumber(value))
    throw py::type_error(std::string(keyword) + ": expected a number, got " + TypeName(value));
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value.cast<double>());
  return text;
}

std::string Integer(const py::handle& value, const char* keyword) {
  if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
    throw py::type_error(std::string(keyword) + ": expected an int, got " + TypeName(value));
  return py::str(value);
}

Pixels Describe(const py::handle& object, const char* keyword) {
  if (!py::isinstance<py::array>(object))
    throw py::type_error(std::string(keyword) +
                         ": expected a numpy array of shape (height, width, 4) or (height, "
                         "width, 2), got " +
                         TypeName(object));
  const auto array = py::reinterpret_borrow<py::array>(object);
  Pixels p;
  if (py::array_t<uint8_t>::check_(array)) {
    p.sample = Sample::U8;
  } else if (py::array_t<uint16_t>::check_(array)) {
    p.sample = Sample::U16;
  } else if (py::array_t<float>::check_(array)) {
    p.sample = Sample::F32;
  } else {
    throw py::type_error(std::string(keyword) + ": dtype " + std::string(py::str(array.dtype())) +
                         " is not supported; accepted: uint8 (exact, as the tool), uint16 or "
                         "float32 in the machine's byte order");
  }
  std::string shape = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    shape += (i ? ", " : "") + std::to_string(array.shape(i));
  shape += array.ndim() == 1 ? ",)" : ")";
  if (array.ndim() != 3 || (array.shape(2) != 4 && array.shape(2) != 2) ||
      array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX) {
    throw py::value_error(std::string(keyword) + ": shape " + shape +
                          " is not an image; accepted: (height, width, 4) for RGBA or ARGB, "
                          "(height, width, 2) for grey and alpha");
  }
  p.data = static_cast<uint8_t*>(const_cast<void*>(array.data()));
  for (int i = 0; i < 3; ++i) p.strides[i] = array.strides(i);
  p.height = static_cast<int32_t>(array.shape(0));
  p.width = static_cast<int32_t>(array.shape(1));
  p.channels = static_cast<int32_t>(array.shape(2));
  return p;
}

// Each sample type's alpha: the 8-bit value the effect sees, and the value stored back for the
// effect's result.
template <class T>
struct DeepAlpha;

template <>
struct DeepAlpha<uint8_t> {
  static uint8_t EightBit(uint8_t v) { return v; }
  static uint8_t Stored(uint8_t, uint8_t after) { return after; }
};

template <>
struct DeepAlpha<uint16_t> {
  static uint8_t EightBit(uint16_t v) {
    return spallow::deep_alpha::EightBit(v, spallow::deep_alpha::kMax16);
  }
  static uint16_t Stored(uint16_t v, uint8_t after) {
    return static_cast<uint16_t>(
        spallow::deep_alpha::Stored(v, after, spallow::deep_alpha::kMax16));
  }
};

template <>
struct DeepAlpha<float> {
  static uint8_t EightBit(float v) { return spallow::deep_alpha::EightBit(v); }
  static float Stored(float v, uint8_t after) { return spallow::deep_alpha::Stored(v, after); }
};

// Calls f(sample) for every sample of channel c, row by row.
template <class F>
void ForChannel(const Pixels& p, int32_t c, F&& f) {
  for (int32_t y = 0; y < p.height; ++y) {
    uint8_t* sample = p.At(y, 0, c);
    for (int32_t x = 0; x < p.width; ++x, sample += p.strides[1]) f(sample);
  }
}

// Every sample of in into out, of the same shape and type.
void CopySamples(const Pixels& in, const Pixels& out) {
  const size_t bytes = in.SampleBytes();
  const auto pixelBytes = static_cast<ptrdiff_t>(bytes) * in.channels;
  const bool packedPixels = in.strides[2] == static_cast<ptrdiff_t>(bytes) &&
                            out.strides[2] == static_cast<ptrdiff_t>(bytes);
  const bool packedRows =
      packedPixels && in.strides[1] == pixelBytes && out.strides[1] == pixelBytes;
  for (int32_t y = 0; y < in.height; ++y) {
    if (packedRows) {
      std::memcpy(out.At(y, 0, 0), in.At(y, 0, 0), static_cast<size_t>(pixelBytes) * in.width);
      continue;
    }
    for (int32_t x = 0; x < in.width; ++x) {
      if (packedPixels) {
        std::memcpy(out.At(y, x, 0), in.At(y, x, 0), static_cast<size_t>(pixelBytes));
      } else {
        for (int32_t c = 0; c < in.channels; ++c)
          std::memcpy(out.At(y, x, c), in.At(y, x, c), bytes);
      }
    }
  }
}

// Band threads kept for the calling thread, as the tool keeps them, so a call starts none.
spallow::ParallelRenderer& BandThreads(int threads) {
  thread_local std::unique_ptr<spallow::ParallelRenderer> renderer;
  if (!renderer || renderer->threads() != threads)
    renderer = std::make_unique<spallow::ParallelRenderer>(threads);
  return *renderer;
}

void RenderPacked(const NoiseSettings& s, AlphaPosition alpha, const spallow::ConstImage& in,
                  const spallow::Image& out, int threads) {
  if (spallow::WriteUnrenderedFrame(s, in, out)) return;
  if (threads > 1) {
    BandThreads(threads).RenderFrame(s, alpha, in, out);
  } else {
    spallow::RenderFrame(s, alpha, in, out);
  }
}

// Any sample type, channel count and strides: the alphas go through a packed 8-bit frame, the
// colour stays as it is (or becomes 0 where the effect fills the frame with nothing).
template <class T>
void RenderThroughFrame(const NoiseSettings& s, bool alphaFirst, int threads, const Pixels& in,
                        const Pixels& out) {
  const FramePlan plan = spallow::PlanFrame(s);
  if (plan == FramePlan::FillOutput) {
    for (int32_t c = 0; c < out.channels; ++c)
      ForChannel(out, c, [](uint8_t* sample) { std::memset(sample, 0, sizeof(T)); });
    return;
  }
  if (!in.SameLayout(out)) CopySamples(in, out);
  if (plan != FramePlan::Render) return;
  const int32_t alphaChannel = alphaFirst ? 0 : in.channels - 1;
  // Kept from call to call: a fresh frame's pages would cost more than the conversion.
  thread_local std::vector<uint8_t> frame;
  frame.resize(4 * static_cast<size_t>(in.width) * static_cast<size_t>(in.height));
  uint8_t* alpha = frame.data() + 3;
  ForChannel(in, alphaChannel, [&](uint8_t* sample) {
    T v;
    std::memcpy(&v, sample, sizeof v);
    *alpha = DeepAlpha<T>::EightBit(v);
    alpha += 4;
  });
  const spallow::Image image{frame.data(), 4 * static_cast<ptrdiff_t>(in.width), in.width,
                             in.height};
  RenderPacked(s, AlphaPosition::Last, image, image, threads);
  // out holds the input's samples by now (copied, or in place): each alpha is read back there.
  const uint8_t* after = frame.data() + 3;
  ForChannel(out, alphaChannel, [&](uint8_t* sample) {
    T v;
    std::memcpy(&v, sample, sizeof v);
    const T stored = DeepAlpha<T>::Stored(v, *after);
    std::memcpy(sample, &stored, sizeof stored);
    after += 4;
  });
}

void Render(const NoiseSettings& s, bool alphaFirst, int threads, Pixels in, const Pixels& out) {
  // An input that shares memory with the output in another layout is read from a copy first.
  std::vector<uint8_t> copy;
  if (!in.SameLayout(out) && in.Overlaps(out)) {
    const size_t bytes = in.SampleBytes();
    copy.resize(static_cast<size_t>(in.height) * static_cast<size_t>(in.width) *
                static_cast<size_t>(in.channels) * bytes);
    Pixels packed = in;
    packed.data = copy.data();
    packed.strides[2] = static_cast<ptrdiff_t>(bytes);
    packed.strides[1] = packed.strides[2] * in.channels;
    packed.strides[0] = packed.strides[1] * in.width;
    CopySamples(in, packed);
    in = packed;
  }
  if (in.IsPackedRgba8() && out.IsPackedRgba8()) {
    RenderPacked(s, alphaFirst ? AlphaPosition::First : AlphaPosition::Last,
                 {in.data, in.strides[0], in.width, in.height},
                 {out.data, out.strides[0], out.width, out.height}, threads);
    return;
  }
  switch (in.sample) {
    case Sample::U8:
      return RenderThroughFrame<uint8_t>(s, alphaFirst, threads, in, out);
    case Sample::U16:
      return RenderThroughFrame<uint16_t>(s, alphaFirst, threads, in, out);
    case Sample::F32:
      return RenderThroughFrame<float>(s, alphaFirst, threads, in, out);
  }
}

py::object Apply(const py::object& image, const py::object& noise, const py::object& amount,
                 const py::object& originalAlpha, const py::object& overflow,
                 const py::object& seed, const py::object& phase, const py::object& cycle,
                 const py::object& variant, const py::object& alpha, const py::object& threads,
                 const py::object& out) {
  spallow::cli::EffectArgs args;
  const Keywords& k = KeywordNames();
  args.noise = Choice(noise, k.noise.c_str(), kParamNoise);
  args.amount = Number(amount, k.amount.c_str());
  args.originalAlpha = Choice(originalAlpha, k.originalAlpha.c_str(), kParamOriginalAlpha);
  args.overflow = Choice(overflow, k.overflow.c_str(), kParamOverflow);
  if (!seed.is_none() && !phase.is_none())
    throw py::value_error(k.seed + " and " + k.phase +
                          " set the same angle; accepted: one of them");
  if (!seed.is_none()) args.angle = Number(seed, k.seed.c_str());
  if (!phase.is_none()) args.angle = Number(phase, k.phase.c_str());
  if (!cycle.is_none()) args.cycle = Integer(cycle, k.cycle.c_str());
  args.variant = Text(variant, "variant", "current, legacy");
  const std::string position = Text(alpha, "alpha", "first, last");
  if (position != "first" && position != "last")
    throw py::value_error("alpha: \"" + position +
                          "\" is not a place of alpha in the pixel; accepted: first (ARGB, alpha "
                          "and grey), last (RGBA, grey and alpha)");
  Integer(threads, "threads");
  int overflowed = 0;
  const long long threadCount = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflowed);
  if (overflowed != 0 || threadCount < 1 || threadCount > 4096)
    throw py::value_error("threads: " + std::string(py::str(threads)) +
                          " is not a number of threads; accepted: a whole number from 1 to 4096");
  NoiseSettings settings;
  try {
    settings = spallow::cli::ResolveEffect(args).settings;
  } catch (const spallow::cli::UsageError& e) {
    throw py::value_error(e.what());
  }

  const Pixels in = Describe(image, "image");
  py::object result = out;
  if (out.is_none()) {
    const auto source = py::reinterpret_borrow<py::array>(image);
    result = py::array(source.dtype(), {source.shape(0), source.shape(1), source.shape(2)});
  }
  const Pixels target = Describe(result, "out");
  if (target.sample != in.sample || target.height != in.height || target.width != in.width ||
      target.channels != in.channels) {
    const auto a = py::reinterpret_borrow<py::array>(result);
    throw py::value_error("out: an array of dtype " + std::string(py::str(a.dtype())) +
                          " and shape " + std::string(py::str(a.attr("shape"))) +
                          " cannot hold the result; accepted: the image's dtype and shape, or "
                          "the image itself");
  }
  if (!py::reinterpret_borrow<py::array>(result).writeable())
    throw py::value_error("out: the array is read-only; accepted: a writeable array");
  {
    py::gil_scoped_release release;
    Render(settings, position == "first", static_cast<int>(threadCount), in, target);
  }
  return result;
}

std::string ApplyDoc() {
  const ControlDecl& angle = Control(kParamSeedPhase);
  const Keywords& k = KeywordNames();
  return "Alpha noise on a numpy array of shape (H, W, 4) or (H, W, 2): the bits of spallow "
         "render.\n\n"
         "image: uint8 (exact, as the tool), uint16 or float32 (alpha taken to the nearest 8-bit "
         "value, kept where the effect leaves that unchanged); any strides.\n" +
         k.noise + ": " + std::string(Control(kParamNoise).help) + "; " +
         Choices(Control(kParamNoise)) + ".\n" + k.amount + ": " +
         std::string(Control(kParamAmount).help) + ".\n" + k.originalAlpha + ": " +
         std::string(Control(kParamOriginalAlpha).help) + "; " +
         Choices(Control(kParamOriginalAlpha)) + ".\n" + k.overflow + ": " +
         std::string(Control(kParamOverflow).help) + "; " + Choices(Control(kParamOverflow)) +
         ".\n" + k.seed + ", " + k.phase + ": " + std::string(angle.help) +
         " (one of them; default 0).\n" + k.cycle + ": " +
         std::string(Control(kParamCycleRevolutions).help) +
         ", 1 to 88; None: no cycling.\n"
         "variant: current (Amount's full travel 100) or legacy (full travel 1.0).\n"
         "alpha: last (RGBA, grey and alpha) or first (ARGB, alpha and grey).\n"
         "threads: bands of rows rendered at once, the same bits.\n"
         "out: the array to write, of the image's dtype and shape; the image itself works in "
         "place. None: a new array.\n\n"
         "Returns out. The GIL is released while it renders. Raises TypeError for a wrong type, "
         "ValueError for a wrong value, with the tool's messages.";
}

}  // namespace

PYBIND11_MODULE(_spallow, m) {
  m.doc() = "Alpha noise on numpy arrays, bit for bit the spallow tool's.";
  m.attr("__version__") = SPALLOW_VERSION;
  const ControlDecl& amount = Control(kParamAmount);
  const Keywords& k = KeywordNames();
  m.def("apply", &Apply, ApplyDoc().c_str(), py::arg("image"), py::kw_only(),
        py::arg(k.noise.c_str()) = DefaultChoice(Control(kParamNoise)),
        py::arg(k.amount.c_str()) = double{amount.floatSlider.defaultValue},
        py::arg(k.originalAlpha.c_str()) = DefaultChoice(Control(kParamOriginalAlpha)),
        py::arg(k.overflow.c_str()) = DefaultChoice(Control(kParamOverflow)),
        py::arg(k.seed.c_str()) = py::none(), py::arg(k.phase.c_str()) = py::none(),
        py::arg(k.cycle.c_str()) = py::none(), py::arg("variant") = "current",
        py::arg("alpha") = "last", py::arg("threads") = 1, py::arg("out") = py::none());
  m.def(
      "controls",
      [] { return py::module_::import("json").attr("loads")(spallow::cli::ParamsJson()); },
      "The effect's controls: what spallow params --json prints, as a dict.");
}
