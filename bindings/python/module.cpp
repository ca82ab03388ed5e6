// The Python module spallow: the effect on numpy arrays, one frame or a batch of them, with the
// tool's controls under Python's names and in Python's words; uint8 exact as the tool and uint16
// or float32 alpha by the deep-alpha rules, in bands on the module's threads, the GIL released
// while it renders.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "controls/controls.h"
#include "controls/description.h"
#include "controls/names.h"
#include "controls/settings.h"
#include "render/deep_alpha.h"
#include "render/parallel_render.h"
#include "render/render_pass.h"

namespace py = pybind11;

namespace {

using spallow::AlphaPosition;
using spallow::FramePlan;
using spallow::NoiseSettings;
using spallow::controls::Control;
using spallow::controls::ControlDecl;
using spallow::controls::DefaultChoiceName;
using spallow::controls::Variant;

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

// An array's pixels as raw memory, so the work needs no Python object and runs without the GIL:
// one frame, or a batch of frames one frameStride apart.
struct Pixels {
  uint8_t* data = nullptr;
  ptrdiff_t strides[3] = {};
  ptrdiff_t frameStride = 0;
  int64_t frames = 1;
  int32_t height = 0, width = 0, channels = 0;
  Sample sample = Sample::U8;

  uint8_t* At(int32_t y, int32_t x, int32_t c) const {
    return data + strides[0] * y + strides[1] * x + strides[2] * c;
  }
  Pixels Frame(int64_t i) const {
    Pixels frame = *this;
    frame.data = data + frameStride * i;
    frame.frames = 1;
    return frame;
  }
  size_t SampleBytes() const { return sample == Sample::U8 ? 1 : sample == Sample::U16 ? 2 : 4; }
  bool PackedPixels() const { return strides[2] == static_cast<ptrdiff_t>(SampleBytes()); }
  bool PackedRows() const { return PackedPixels() && strides[1] == strides[2] * channels; }
  // The bytes the array spans, whatever the signs of its strides.
  std::pair<const uint8_t*, const uint8_t*> Span() const {
    const uint8_t* low = data;
    const uint8_t* high = data + SampleBytes();
    const int64_t extent[4] = {frames, height, width, channels};
    const ptrdiff_t stride[4] = {frameStride, strides[0], strides[1], strides[2]};
    for (int i = 0; i < 4; ++i) {
      const ptrdiff_t reach = stride[i] * (extent[i] - 1);
      (reach < 0 ? low : high) += reach;
    }
    return {low, high};
  }
  bool SameLayout(const Pixels& o) const {
    return data == o.data && std::equal(strides, strides + 3, o.strides) &&
           (frames == 1 || frameStride == o.frameStride);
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

std::string Quoted(const std::string& text) {
  return py::repr(py::str(text));
}

// The choices as Python writes them: 'uniform', 'squared', ... (repr's quotes, for names of plain
// letters and hyphens).
std::string Choices(const ControlDecl& control) {
  return spallow::controls::ChoiceNames(control, ", ", "'");
}

std::string Text(const py::handle& value, const std::string& keyword, const std::string& accepted) {
  if (!py::isinstance<py::str>(value))
    throw py::type_error(keyword + ": expected a str (" + accepted + "), got " + TypeName(value));
  return value.cast<std::string>();
}

// One of the choice's names, in any case, as the tool takes them.
std::string Choice(const py::handle& value, const std::string& keyword, int32_t index) {
  const ControlDecl& control = Control(index);
  const std::string text = Text(value, keyword, Choices(control));
  if (spallow::controls::ChoiceByName(control, text)) return text;
  throw py::value_error(keyword + ": " + Quoted(text) + " is not a choice of " +
                        std::string(control.name.text) + "; accepted: " + Choices(control));
}

// An attribute of a module, looked up once and kept for the interpreter's life (never released,
// so nothing runs at exit).
py::handle Kept(const char* module, const char* name) {
  return py::object(py::module_::import(module).attr(name)).release();
}

// Python's ints and floats and what else says it is a real number (numpy's scalars, Fraction),
// but not bool, which is an int to Python and surely a mistake here.
bool IsNumber(const py::handle& value) {
  static const py::handle real = Kept("numbers", "Real");
  return !py::isinstance<py::bool_>(value) && py::isinstance(value, real);
}

bool IsInteger(const py::handle& value) {
  static const py::handle integral = Kept("numbers", "Integral");
  return IsNumber(value) && py::isinstance(value, integral);
}

// A number as the tool would read it back: 17 significant digits give the same double.
std::string NumberText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

double Real(const py::handle& value, const std::string& where) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(where + ": " + std::string(py::repr(value)) +
                          " is too large for a float");
  }
  if (!std::isfinite(number))
    throw py::value_error(where + ": " + std::string(py::repr(value)) + " is not a finite number");
  return number;
}

// A whole number within [low, high], or ValueError ending in accepted.
long long Whole(const py::handle& value, const std::string& keyword, long long low, long long high,
                const std::string& accepted) {
  if (!IsInteger(value))
    throw py::type_error(keyword + ": expected an int, got " + TypeName(value));
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflowed = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflowed);
  if (overflowed != 0 || number < low || number > high)
    throw py::value_error(keyword + ": " + std::string(py::str(index)) + " is not " + accepted);
  return number;
}

// A control's value for the frames of a call: one number, one per frame, or keys {frame: value}
// as the tool's VALUE@FRAME keys, linear between them and held outside them.
struct FrameValues {
  std::vector<double> values;  // one, or one per frame
  std::vector<std::pair<long long, double>> keys;

  std::string TextAt(size_t frame) const {
    if (keys.empty()) return NumberText(values.size() == 1 ? values[0] : values[frame]);
    std::string text;
    for (const auto& [number, value] : keys) {
      if (!text.empty()) text += ',';
      text.append(NumberText(value)).append(1, '@').append(std::to_string(number));
    }
    return text;
  }
};

// check(value, where) throws ValueError for a value out of its range.
template <class Check>
FrameValues ReadFrameValues(const py::handle& value, const std::string& keyword, int64_t frames,
                            const Check& check) {
  const std::string expected =
      "a number, a sequence of numbers (one per frame) or a dict of "
      "keys {frame: number}";
  FrameValues result;
  if (IsNumber(value)) {
    result.values.push_back(Real(value, keyword));
    check(result.values[0], keyword);
  } else if (py::isinstance<py::dict>(value)) {
    const auto keys = py::reinterpret_borrow<py::dict>(value);
    if (keys.empty())
      throw py::value_error(keyword + ": {} has no keys; accepted: " + expected +
                            ", such as {1: 0, 48: 50}");
    for (const auto& [frame, number] : keys) {
      const std::string where = keyword + "[" + std::string(py::repr(frame)) + "]";
      const long long index = Whole(frame, keyword + " key " + std::string(py::repr(frame)), 0,
                                    int64_t{1} << 40, "a frame number; accepted: 0 or more");
      if (!IsNumber(number))
        throw py::type_error(where + ": expected a number, got " + TypeName(number));
      result.keys.emplace_back(index, Real(number, where));
      check(result.keys.back().second, where);
    }
    // A single key holds its value on every frame, as keys hold it outside them.
    if (result.keys.size() == 1) {
      result.values.push_back(result.keys[0].second);
      result.keys.clear();
    }
  } else if (py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value) &&
             !py::isinstance<py::bytes>(value)) {
    const auto sequence = py::reinterpret_borrow<py::sequence>(value);
    if (static_cast<int64_t>(sequence.size()) != frames)
      throw py::value_error(keyword + ": " + std::to_string(sequence.size()) + " values for " +
                            std::to_string(frames) + (frames == 1 ? " frame" : " frames") +
                            "; accepted: one value per frame, or one number for all");
    for (size_t i = 0; i < sequence.size(); ++i) {
      const py::object item = sequence[i];
      const std::string where = keyword + "[" + std::to_string(i) + "]";
      if (!IsNumber(item))
        throw py::type_error(where + ": expected a number, got " + TypeName(item));
      result.values.push_back(Real(item, where));
      check(result.values.back(), where);
    }
  } else {
    throw py::type_error(keyword + ": expected " + expected + ", got " + TypeName(value));
  }
  return result;
}

// The tool's messages where one still comes through: its option names become the keywords, and
// the key syntax it suggests is Python's.
std::string PythonWords(std::string message) {
  for (const ControlDecl& control : spallow::controls::kControls) {
    for (const std::string& name : spallow::controls::OptionsSetting(control)) {
      for (size_t at = message.find(name); at != std::string::npos; at = message.find(name, at))
        message.replace(at, name.size(), Keyword(name.substr(2)));
    }
  }
  const size_t keys = message.find(", or keys such as");
  if (keys != std::string::npos)
    message.replace(keys, std::string::npos, ", or keys {frame: value}");
  return message;
}

Pixels Describe(const py::handle& object, const char* keyword) {
  if (!py::isinstance<py::array>(object))
    throw py::type_error(std::string(keyword) +
                         ": expected a numpy array of shape (height, width, 4), (height, width, 2) "
                         "or (frames, height, width, 4 or 2), got " +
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
  const py::ssize_t ndim = array.ndim();
  const py::ssize_t first = ndim - 3;  // the image's axes after the frames'
  if ((ndim != 3 && ndim != 4) || (array.shape(ndim - 1) != 4 && array.shape(ndim - 1) != 2) ||
      array.shape(first) > INT32_MAX || array.shape(first + 1) > INT32_MAX) {
    throw py::value_error(std::string(keyword) + ": shape " +
                          std::string(py::str(array.attr("shape"))) +
                          " is not an image; accepted: (height, width, 4) for RGBA or ARGB, "
                          "(height, width, 2) for grey and alpha, (frames, height, width, 4 or "
                          "2) for a batch of frames");
  }
  p.data = static_cast<uint8_t*>(const_cast<void*>(array.data()));
  if (ndim == 4) {
    p.frames = array.shape(0);
    p.frameStride = array.strides(0);
  }
  for (int i = 0; i < 3; ++i) p.strides[i] = array.strides(first + i);
  p.height = static_cast<int32_t>(array.shape(first));
  p.width = static_cast<int32_t>(array.shape(first + 1));
  p.channels = static_cast<int32_t>(array.shape(first + 2));
  return p;
}

// Each sample type's alpha: the 8-bit value the effect sees, and the value stored back for the
// effect's result, by the deep-alpha rules in forms the compiler vectorizes.
template <class T>
struct DeepAlpha;

template <>
struct DeepAlpha<uint8_t> {
  static uint8_t EightBit(uint8_t v) { return v; }
  static uint8_t Stored(uint8_t, uint8_t after) { return after; }
};

template <>
struct DeepAlpha<uint16_t> {
  // (v·255 + 32767) / 65535, the division as x/65535 = (x + (x >> 16) + 1) >> 16, exact for
  // every x below 2^24.
  static uint8_t EightBit(uint16_t v) {
    const uint32_t x = uint32_t{v} * 255 + 32767;
    return static_cast<uint8_t>((x + (x >> 16) + 1) >> 16);
  }
  static uint16_t Stored(uint16_t v, uint8_t after) {
    return EightBit(v) == after ? v : static_cast<uint16_t>(after * 257);
  }
};

template <>
struct DeepAlpha<float> {
  // The rule's floor(v·255 + 0.5) of v clamped to [0, 1], NaN 0, as a truncation (the same for a
  // positive value), clamped on the bits: integer selects vectorize where float compares, which
  // may trap, are not if-converted.
  static uint8_t EightBit(float v) {
    const auto bits = std::bit_cast<uint32_t>(v);
    const bool zero = static_cast<int32_t>(bits) <= 0 || bits > 0x7F800000u;  // <= 0, -NaN, NaN
    const uint32_t clamped = zero ? 0u : std::min(bits, 0x3F800000u);         // at most 1.0f
    const double scaled = static_cast<double>(std::bit_cast<float>(clamped)) * 255.0 + 0.5;
    return static_cast<uint8_t>(static_cast<int32_t>(scaled));
  }
  // The rule's a / 255.0 as a product, which vectorizes where a division is slow: the same
  // float for every a (checked below, when this compiles).
  static float Nearest(uint8_t a) { return static_cast<float>(a * (1.0 / 255.0)); }
  static constexpr bool ProductIsQuotient() {
    for (int a = 0; a < 256; ++a) {
      if (static_cast<float>(a * (1.0 / 255.0)) != static_cast<float>(a / 255.0)) return false;
    }
    return true;
  }
  static float Stored(float v, uint8_t after) {
    static_assert(ProductIsQuotient());
    const auto nearest = std::bit_cast<uint32_t>(Nearest(after));
    return std::bit_cast<float>(EightBit(v) == after ? std::bit_cast<uint32_t>(v) : nearest);
  }
};

// One row's alphas, step bytes apart, to the alpha bytes of the proxy's pixels and back. Step,
// where not 0, is step known to the compiler.
template <class T, ptrdiff_t Step>
void GatherAlpha(const uint8_t* alpha, ptrdiff_t step, int32_t width, uint8_t* proxy) {
  if constexpr (Step != 0) step = Step;
  for (int32_t x = 0; x < width; ++x) {
    T v;
    std::memcpy(&v, alpha + step * x, sizeof v);
    proxy[4 * x + 3] = DeepAlpha<T>::EightBit(v);
  }
}

template <class T, ptrdiff_t Step>
void ScatterAlpha(uint8_t* alpha, ptrdiff_t step, int32_t width, const uint8_t* proxy) {
  if constexpr (Step != 0) step = Step;
  for (int32_t x = 0; x < width; ++x) {
    T v;
    std::memcpy(&v, alpha + step * x, sizeof v);
    const T stored = DeepAlpha<T>::Stored(v, proxy[4 * x + 3]);
    std::memcpy(alpha + step * x, &stored, sizeof stored);
  }
}

template <class T>
[[gnu::target_clones("avx2", "default")]] void GatherRow(const uint8_t* alpha, ptrdiff_t step,
                                                         int32_t width, uint8_t* proxy) {
  if (step == 4 * sizeof(T)) return GatherAlpha<T, 4 * sizeof(T)>(alpha, step, width, proxy);
  if (step == 2 * sizeof(T)) return GatherAlpha<T, 2 * sizeof(T)>(alpha, step, width, proxy);
  GatherAlpha<T, 0>(alpha, step, width, proxy);
}

template <class T>
[[gnu::target_clones("avx2", "default")]] void ScatterRow(uint8_t* alpha, ptrdiff_t step,
                                                          int32_t width, const uint8_t* proxy) {
  if (step == 4 * sizeof(T)) return ScatterAlpha<T, 4 * sizeof(T)>(alpha, step, width, proxy);
  if (step == 2 * sizeof(T)) return ScatterAlpha<T, 2 * sizeof(T)>(alpha, step, width, proxy);
  ScatterAlpha<T, 0>(alpha, step, width, proxy);
}

// Rows of packed 4-channel pixels as runs of samples, lane for lane with the proxy's bytes, so
// the loops vectorize (AVX2 where the processor has it): each proxy byte is its sample's 8-bit
// value, and each sample comes back by the deep rules. The effect leaves the colour bytes as they
// are, so every colour sample is kept exactly, as the rules keep an unchanged alpha: one pass
// over the colour, like a copy.
template <class T>
[[gnu::target_clones("avx2", "default")]] void GatherSamples(const uint8_t* in, int32_t count,
                                                             uint8_t* proxy) {
  for (int32_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, in + sizeof v * static_cast<size_t>(i), sizeof v);
    proxy[i] = DeepAlpha<T>::EightBit(v);
  }
}

template <class T>
[[gnu::target_clones("avx2", "default")]] void StoreSamples(const uint8_t* in, uint8_t* out,
                                                            int32_t count, const uint8_t* proxy) {
  for (int32_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, in + sizeof v * static_cast<size_t>(i), sizeof v);
    const T stored = DeepAlpha<T>::Stored(v, proxy[i]);
    std::memcpy(out + sizeof v * static_cast<size_t>(i), &stored, sizeof stored);
  }
}

// Row y of in into out, of the same shape and type.
void CopyRow(const Pixels& in, const Pixels& out, int32_t y) {
  const size_t bytes = in.SampleBytes();
  const size_t pixelBytes = bytes * static_cast<size_t>(in.channels);
  if (in.PackedRows() && out.PackedRows()) {
    std::memcpy(out.At(y, 0, 0), in.At(y, 0, 0), pixelBytes * static_cast<size_t>(in.width));
    return;
  }
  for (int32_t x = 0; x < in.width; ++x) {
    if (in.PackedPixels() && out.PackedPixels()) {
      std::memcpy(out.At(y, x, 0), in.At(y, x, 0), pixelBytes);
    } else {
      for (int32_t c = 0; c < in.channels; ++c) std::memcpy(out.At(y, x, c), in.At(y, x, c), bytes);
    }
  }
}

void ZeroRow(const Pixels& out, int32_t y) {
  const size_t bytes = out.SampleBytes();
  if (out.PackedRows()) {
    std::memset(out.At(y, 0, 0), 0, bytes * static_cast<size_t>(out.channels * out.width));
    return;
  }
  for (int32_t x = 0; x < out.width; ++x)
    for (int32_t c = 0; c < out.channels; ++c) std::memset(out.At(y, x, c), 0, bytes);
}

// Band threads kept for the calling thread, as the tool keeps them, so a call starts none.
spallow::ParallelRenderer& BandThreads(int threads) {
  thread_local std::unique_ptr<spallow::ParallelRenderer> renderer;
  if (!renderer || renderer->threads() != threads)
    renderer = std::make_unique<spallow::ParallelRenderer>(threads);
  return *renderer;
}

template <class Work>
void InBands(int threads, int32_t height, const Work& work) {
  if (threads > 1) {
    BandThreads(threads).ForEachBand(height, work);
  } else {
    work(0, height);
  }
}

// Rows [begin, end) of a frame of any sample type, channel count and strides: a few rows at a
// time, the alphas go through a packed 8-bit proxy that stays in the cache, the colour stays as
// it is.
template <class T>
void RenderDeepRows(const NoiseSettings& s, bool alphaFirst, const Pixels& in, const Pixels& out,
                    int32_t begin, int32_t end) {
  const int32_t chunk = std::max(1, 32768 / std::max(1, in.width));
  const auto rowBytes = 4 * static_cast<size_t>(in.width);
  thread_local std::vector<uint8_t> proxy;
  // New bytes are 0: the renderer reads the proxy's colour bytes, whose values do not matter.
  proxy.resize(std::max(proxy.size(), rowBytes * static_cast<size_t>(chunk)));
  // Packed RGBA or ARGB pixels at any row stride: samples lane for lane with the proxy's bytes.
  // Other layouts copy first and go alpha by alpha.
  const bool samples = in.channels == 4 && in.PackedRows() && out.PackedRows();
  const bool copy = !samples && !in.SameLayout(out);
  const int32_t alphaChannel = alphaFirst ? 0 : in.channels - 1;
  const AlphaPosition position = samples && alphaFirst ? AlphaPosition::First : AlphaPosition::Last;
  const auto count = static_cast<int32_t>(rowBytes);
  for (int32_t y = begin; y < end; y += chunk) {
    const int32_t rows = std::min(chunk, end - y);
    uint8_t* row = proxy.data();
    for (int32_t r = 0; r < rows; ++r, row += rowBytes) {
      if (samples) {
        GatherSamples<T>(in.At(y + r, 0, 0), count, row);
        continue;
      }
      if (copy) CopyRow(in, out, y + r);
      GatherRow<T>(out.At(y + r, 0, alphaChannel), out.strides[1], in.width, row);
    }
    const spallow::Image image{proxy.data(), static_cast<ptrdiff_t>(rowBytes), in.width, rows};
    spallow::RenderWindow(s, position, image, image, {in.width, 0, y});
    row = proxy.data();
    for (int32_t r = 0; r < rows; ++r, row += rowBytes) {
      if (samples) {
        StoreSamples<T>(in.At(y + r, 0, 0), out.At(y + r, 0, 0), count, row);
      } else {
        ScatterRow<T>(out.At(y + r, 0, alphaChannel), out.strides[1], in.width, row);
      }
    }
  }
}

template <class T>
void RenderDeep(const NoiseSettings& s, bool alphaFirst, int threads, const Pixels& in,
                const Pixels& out) {
  const FramePlan plan = spallow::PlanFrame(s);
  InBands(threads, in.height, [&](int32_t begin, int32_t end) {
    for (int32_t y = begin; y < end && plan != FramePlan::Render; ++y) {
      if (plan == FramePlan::FillOutput) {
        ZeroRow(out, y);
      } else if (!in.SameLayout(out)) {
        CopyRow(in, out, y);
      }
    }
    if (plan == FramePlan::Render) RenderDeepRows<T>(s, alphaFirst, in, out, begin, end);
  });
}

void RenderFrame(const NoiseSettings& s, bool alphaFirst, int threads, const Pixels& in,
                 const Pixels& out) {
  if (in.IsPackedRgba8() && out.IsPackedRgba8()) {
    const spallow::ConstImage image{in.data, in.strides[0], in.width, in.height};
    const spallow::Image target{out.data, out.strides[0], out.width, out.height};
    if (spallow::WriteUnrenderedFrame(s, image, target)) return;
    const AlphaPosition alpha = alphaFirst ? AlphaPosition::First : AlphaPosition::Last;
    if (threads > 1) {
      BandThreads(threads).RenderFrame(s, alpha, image, target);
    } else {
      spallow::RenderFrame(s, alpha, image, target);
    }
    return;
  }
  switch (in.sample) {
    case Sample::U8:
      return RenderDeep<uint8_t>(s, alphaFirst, threads, in, out);
    case Sample::U16:
      return RenderDeep<uint16_t>(s, alphaFirst, threads, in, out);
    case Sample::F32:
      return RenderDeep<float>(s, alphaFirst, threads, in, out);
  }
}

// Every frame with its own settings.
void Render(const std::vector<NoiseSettings>& settings, bool alphaFirst, int threads, Pixels in,
            const Pixels& out) {
  // An input that shares memory with the output in another layout is read from a copy first.
  std::vector<uint8_t> copy;
  if (!in.SameLayout(out) && in.Overlaps(out)) {
    const size_t bytes = in.SampleBytes();
    copy.resize(static_cast<size_t>(in.frames) * static_cast<size_t>(in.height) *
                static_cast<size_t>(in.width) * static_cast<size_t>(in.channels) * bytes);
    Pixels packed = in;
    packed.data = copy.data();
    packed.strides[2] = static_cast<ptrdiff_t>(bytes);
    packed.strides[1] = packed.strides[2] * in.channels;
    packed.strides[0] = packed.strides[1] * in.width;
    packed.frameStride = packed.strides[0] * in.height;
    for (int64_t f = 0; f < in.frames; ++f)
      for (int32_t y = 0; y < in.height; ++y) CopyRow(in.Frame(f), packed.Frame(f), y);
    in = packed;
  }
  for (int64_t f = 0; f < in.frames; ++f)
    RenderFrame(settings[static_cast<size_t>(f)], alphaFirst, threads, in.Frame(f), out.Frame(f));
}

// The variant's Amounts, and how the module's messages name them.
struct AmountLimits {
  double low, high;
  std::string accepted;
};

AmountLimits AmountLimitsOf(bool legacy) {
  const auto [low, high] =
      spallow::controls::AmountRange(legacy ? Variant::Legacy : Variant::Current);
  char text[160];
  std::snprintf(text, sizeof text,
                "a number from %.10g to %.10g (variant='%s', where the slider's full travel is "
                "%s)",
                low, high, legacy ? "legacy" : "current", legacy ? "1.0" : "100");
  return {low, high, text};
}

py::object Apply(const py::object& image, const py::object& noise, const py::object& amount,
                 const py::object& originalAlpha, const py::object& overflow,
                 const py::object& seed, const py::object& phase, const py::object& cycle,
                 const py::object& variant, const py::object& alpha, const py::object& threads,
                 const py::object& startNumber, const py::object& out) {
  const Keywords& k = KeywordNames();
  const Pixels in = Describe(image, "image");
  const bool batch = py::reinterpret_borrow<py::array>(image).ndim() == 4;

  spallow::controls::EffectArgs args;
  args.noise = Choice(noise, k.noise, kParamNoise);
  args.originalAlpha = Choice(originalAlpha, k.originalAlpha, kParamOriginalAlpha);
  args.overflow = Choice(overflow, k.overflow, kParamOverflow);
  args.variant = Text(variant, "variant", "'current', 'legacy'");
  if (args.variant != "current" && args.variant != "legacy")
    throw py::value_error("variant: " + Quoted(args.variant) +
                          " is not a variant; accepted: 'current' (Amount's full travel 100), "
                          "'legacy' (full travel 1.0)");
  const AmountLimits range = AmountLimitsOf(args.variant == "legacy");
  const FrameValues amounts =
      ReadFrameValues(amount, k.amount, in.frames, [&](double value, const std::string& where) {
        if (!(value >= range.low && value <= range.high))
          throw py::value_error(where + ": " + NumberText(value) +
                                " is outside the range; accepted: " + range.accepted);
      });
  if (!seed.is_none() && !phase.is_none())
    throw py::value_error(k.seed + " and " + k.phase +
                          " set the same angle; accepted: one of them, the other None");
  std::optional<FrameValues> angles;
  const bool seedGiven = !seed.is_none();
  if (seedGiven || !phase.is_none()) {
    angles = ReadFrameValues(
        seedGiven ? seed : phase, seedGiven ? k.seed : k.phase, in.frames,
        [](double value, const std::string& where) {
          if (!(value >= -32768.0 && value < 32768.0))
            throw py::value_error(where + ": " + NumberText(value) +
                                  " is outside the angle's range; accepted: degrees from "
                                  "-32768 to below 32768");
        });
  }
  if (!cycle.is_none()) {
    const ControlDecl& revolutions = Control(kParamCycleRevolutions);
    const std::string accepted =
        "a number of revolutions; accepted: 0 or None (no cycling), or a whole number from " +
        std::to_string(revolutions.slider.validMin) + " to " +
        std::to_string(revolutions.slider.validMax);
    const long long r = Whole(cycle, k.cycle, 0, revolutions.slider.validMax, accepted);
    if (r != 0 && r < revolutions.slider.validMin)
      throw py::value_error(k.cycle + ": " + std::to_string(r) + " is not " + accepted);
    if (r != 0) args.cycle = std::to_string(r);
  }
  const std::string position = Text(alpha, "alpha", "'first', 'last'");
  if (position != "first" && position != "last")
    throw py::value_error("alpha: " + Quoted(position) +
                          " is not a place of alpha in the pixel; accepted: 'first' (ARGB, alpha "
                          "and grey), 'last' (RGBA, grey and alpha)");
  const auto threadCount =
      static_cast<int>(Whole(threads, "threads", 1, 4096,
                             "a number of threads; accepted: a whole number from 1 "
                             "to 4096"));
  const long long first = Whole(startNumber, "start_number", 0, int64_t{1} << 40,
                                "a frame number; accepted: 0 or more");

  // Each frame's settings as the tool resolves them for its frame number.
  std::vector<NoiseSettings> settings;
  try {
    for (int64_t f = 0; f < in.frames; ++f) {
      const auto i = static_cast<size_t>(f);
      args.amount = amounts.TextAt(i);
      if (angles) args.angle = angles->TextAt(i);
      settings.push_back(spallow::controls::ResolveEffect(args).AtFrame(first + f));
    }
  } catch (const spallow::UsageError& e) {
    throw py::value_error(PythonWords(e.what()));
  }

  py::object result = out;
  if (out.is_none()) {
    const auto source = py::reinterpret_borrow<py::array>(image);
    std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
    result = py::array(source.dtype(), shape);
  }
  const Pixels target = Describe(result, "out");
  const auto outArray = py::reinterpret_borrow<py::array>(result);
  if (target.sample != in.sample || target.frames != in.frames || target.height != in.height ||
      target.width != in.width || target.channels != in.channels ||
      outArray.ndim() != (batch ? 4 : 3)) {
    throw py::value_error("out: an array of dtype " + std::string(py::str(outArray.dtype())) +
                          " and shape " + std::string(py::str(outArray.attr("shape"))) +
                          " cannot hold the result; accepted: the image's dtype and shape, or "
                          "the image itself");
  }
  if (!outArray.writeable())
    throw py::value_error(
        "out: the array is read-only (as numpy.asarray gives for a PIL image or bytes); "
        "accepted: a writeable array, such as a copy made with numpy.array(img), or out=None "
        "for a new one");
  {
    py::gil_scoped_release release;
    Render(settings, position == "first", threadCount, in, target);
  }
  return result;
}

std::string ApplyDoc() {
  const ControlDecl& angle = Control(kParamSeedPhase);
  const Keywords& k = KeywordNames();
  const std::string perFrame =
      " For a batch: one value, a sequence of one per frame, or keys {frame: value}, linear "
      "between keys and held outside them.\n";
  return "Alpha noise on a numpy array: the bits of spallow render.\n\n"
         "image: (H, W, 4) or (H, W, 2), or a batch of frames (N, H, W, 4 or 2); uint8 (exact, "
         "as the tool), uint16 or float32 (alpha taken to the nearest 8-bit value, kept where "
         "the effect leaves that unchanged); any strides.\n" +
         k.noise + ": " + std::string(Control(kParamNoise).help) + "; " +
         Choices(Control(kParamNoise)) + ".\n" + k.amount + ": " +
         std::string(Control(kParamAmount).help) + "." + perFrame + k.originalAlpha + ": " +
         std::string(Control(kParamOriginalAlpha).help) + "; " +
         Choices(Control(kParamOriginalAlpha)) + ".\n" + k.overflow + ": " +
         std::string(Control(kParamOverflow).help) + "; " + Choices(Control(kParamOverflow)) +
         ".\n" + k.seed + ", " + k.phase + ": " + std::string(angle.help) +
         " (one of them; default 0)." + perFrame + k.cycle + ": " +
         std::string(Control(kParamCycleRevolutions).help) +
         ", 1 to 88; 0 or None: no cycling.\n"
         "variant: 'current' (Amount's full travel 100) or 'legacy' (full travel 1.0).\n"
         "alpha: 'last' (RGBA, grey and alpha) or 'first' (ARGB, alpha and grey).\n"
         "threads: bands of rows rendered at once, the same bits.\n"
         "start_number: the frame number of the batch's first frame, for keys.\n"
         "out: the array to write, of the image's dtype and shape; the image itself works in "
         "place. None: a new array.\n\n"
         "Returns out. The GIL is released while it renders. Raises TypeError for a wrong type, "
         "ValueError for a wrong value, saying what is accepted.";
}

}  // namespace

PYBIND11_MODULE(_spallow, m) {
  m.doc() = "Alpha noise on numpy arrays, bit for bit the spallow tool's.";
  m.attr("__version__") = SPALLOW_VERSION;
  const ControlDecl& amount = Control(kParamAmount);
  const Keywords& k = KeywordNames();
  m.def("apply", &Apply, ApplyDoc().c_str(), py::arg("image"), py::kw_only(),
        py::arg(k.noise.c_str()) = DefaultChoiceName(Control(kParamNoise)),
        py::arg(k.amount.c_str()) = double{amount.floatSlider.defaultValue},
        py::arg(k.originalAlpha.c_str()) = DefaultChoiceName(Control(kParamOriginalAlpha)),
        py::arg(k.overflow.c_str()) = DefaultChoiceName(Control(kParamOverflow)),
        py::arg(k.seed.c_str()) = py::none(), py::arg(k.phase.c_str()) = py::none(),
        py::arg(k.cycle.c_str()) = py::none(), py::arg("variant") = "current",
        py::arg("alpha") = "last", py::arg("threads") = 1, py::arg("start_number") = 1,
        py::arg("out") = py::none());
  m.def(
      "controls",
      [] {
        return py::module_::import("json").attr("loads")(spallow::controls::DescriptionJson());
      },
      "The effect's controls: what spallow params --json prints, as a dict.");
}
