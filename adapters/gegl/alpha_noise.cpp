// spallow:alpha-noise, a GEGL operation for the gegl tool and GIMP. Its properties are the
// effect's controls, named and described from the declaration table; it works on the effect's own
// bytes (R'G'B'A u8) and gives every pixel the bits of a render of the whole image, whatever
// region, tile or thread GEGL hands it, as each region starts the noise at its own first pixel.
#include <gegl-plugin.h>
#include <gegl.h>
#include <operation/gegl-operation-point-filter.h>

#include <cstdint>
#include <string>

#include "controls/controls.h"
#include "controls/settings.h"
#include "render/amount.h"
#include "render/render_pass.h"

namespace {

using spallow::controls::Control;
using spallow::controls::ControlDecl;

struct AlphaNoise {
  GeglOperationPointFilter parent;
  gint noise;
  gdouble amount;
  gint originalAlpha;
  gint overflow;
  gdouble seed;
  gint cycle;  // revolutions; 0 is no cycling, as without the tool's --cycle
};

struct AlphaNoiseClass {
  GeglOperationPointFilterClass parent;
};

enum Property : guint { kNoise = 1, kAmount, kOriginalAlpha, kOverflow, kSeed, kCycle };

// The largest angle below 32768 degrees that 16.16 holds.
constexpr double kAngleMax = 32768.0 - 1.0 / spallow::controls::kFixedOne;

const char* Text(std::string_view text) {
  return g_intern_string(std::string(text).c_str());
}

// A popup as a GEnum: values are the popup's positions, nicks the tool's names, names the labels.
GType ChoiceType(const char* typeName, const ControlDecl& control) {
  if (const GType existing = g_type_from_name(typeName)) return existing;
  // GObject keeps the table for the life of the type, that is of the process.
  auto* values = g_new0(GEnumValue, spallow::controls::kMaxChoices + 1);
  int n = 0;
  for (int i = 0; i < control.popup.choiceCount; ++i) {
    const auto& item = control.popup.items[static_cast<size_t>(i)];
    if (item.name.empty()) continue;  // the separator
    values[n++] = {i + 1, Text(item.label), Text(item.name)};
  }
  return g_enum_register_static(typeName, values);
}

GParamFlags Flags() {
  return static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | GEGL_PARAM_PAD_INPUT);
}

GParamSpec* ChoiceProperty(const char* typeName, int32_t index) {
  const ControlDecl& c = Control(index);
  return g_param_spec_enum(Text(c.option), Text(c.name.text), Text(c.help), ChoiceType(typeName, c),
                           c.popup.defaultChoice, Flags());
}

void InstallProperties(GObjectClass* object) {
  g_object_class_install_property(object, kNoise, ChoiceProperty("SpallowNoise", kParamNoise));
  const ControlDecl& amount = Control(kParamAmount);
  g_object_class_install_property(
      object, kAmount,
      gegl_param_spec_double(Text(amount.option), Text(amount.name.text),
                             Text(std::string(amount.help) + "; valid to " +
                                  std::to_string(int(amount.floatSlider.validMax))),
                             amount.floatSlider.validMin, amount.floatSlider.validMax,
                             amount.floatSlider.defaultValue, amount.floatSlider.sliderMin,
                             amount.floatSlider.sliderMax, 1.0, Flags()));
  g_object_class_install_property(object, kOriginalAlpha,
                                  ChoiceProperty("SpallowOriginalAlpha", kParamOriginalAlpha));
  g_object_class_install_property(object, kOverflow,
                                  ChoiceProperty("SpallowOverflow", kParamOverflow));
  const ControlDecl& angle = Control(kParamSeedPhase);
  g_object_class_install_property(
      object, kSeed,
      gegl_param_spec_double(Text(angle.option),
                             Text(std::string(angle.angle.staticLabel.text) + " / " +
                                  std::string(angle.angle.animatedLabel.text)),
                             Text(angle.help), -32768.0, kAngleMax,
                             angle.angle.defaultValue / double{spallow::controls::kFixedOne}, 0.0,
                             360.0, 1.0, Flags()));
  const ControlDecl& cycle = Control(kParamCycleRevolutions);
  g_object_class_install_property(
      object, kCycle,
      gegl_param_spec_int(Text(cycle.option), Text(Control(kParamCycleNoise).checkbox.label.text),
                          Text(std::string(cycle.help) + "; 0: no cycling"), 0,
                          cycle.slider.validMax, 0, 0, cycle.slider.sliderMax, 1.0, Flags()));
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<AlphaNoise*>(object);
  switch (id) {
    case kNoise:
      self->noise = g_value_get_enum(value);
      break;
    case kAmount:
      self->amount = g_value_get_double(value);
      break;
    case kOriginalAlpha:
      self->originalAlpha = g_value_get_enum(value);
      break;
    case kOverflow:
      self->overflow = g_value_get_enum(value);
      break;
    case kSeed:
      self->seed = g_value_get_double(value);
      break;
    case kCycle:
      self->cycle = g_value_get_int(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  const auto* self = reinterpret_cast<const AlphaNoise*>(object);
  switch (id) {
    case kNoise:
      g_value_set_enum(value, self->noise);
      break;
    case kAmount:
      g_value_set_double(value, self->amount);
      break;
    case kOriginalAlpha:
      g_value_set_enum(value, self->originalAlpha);
      break;
    case kOverflow:
      g_value_set_enum(value, self->overflow);
      break;
    case kSeed:
      g_value_set_double(value, self->seed);
      break;
    case kCycle:
      g_value_set_int(value, self->cycle);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

// The same conversions as the tool's options: Amount in the Current variant's units, the angle
// in degrees rounded to 16.16.
spallow::NoiseSettings Settings(const AlphaNoise& self) {
  spallow::NoiseSettings s;
  s.noise = self.noise;
  s.amount = spallow::AmountFromCurrent(self.amount);
  s.originalAlpha = self.originalAlpha;
  s.overflow = self.overflow;
  // The property holds the seed within the angle's range.
  s.seedPhase = spallow::controls::AngleFromDegrees(self.seed).value_or(0);
  s.cycleNoise = self.cycle > 0;
  s.cycleRevolutions =
      self.cycle > 0 ? self.cycle : Control(kParamCycleRevolutions).slider.defaultValue;
  return s;
}

void Prepare(GeglOperation* operation) {
  const Babl* format = babl_format("R'G'B'A u8");
  gegl_operation_set_format(operation, "input", format);
  gegl_operation_set_format(operation, "output", format);
}

gboolean Process(GeglOperation* operation, void* inBuffer, void* outBuffer, glong,
                 const GeglRectangle* roi, gint level) {
  const spallow::NoiseSettings settings = Settings(*reinterpret_cast<AlphaNoise*>(operation));
  const ptrdiff_t rowBytes = 4 * static_cast<ptrdiff_t>(roi->width);
  const spallow::ConstImage in{static_cast<const uint8_t*>(inBuffer), rowBytes, roi->width,
                               roi->height};
  const spallow::Image out{static_cast<uint8_t*>(outBuffer), rowBytes, roi->width, roi->height};
  if (spallow::WriteUnrenderedFrame(settings, in, out)) return TRUE;
  // The noise runs over the whole image, the input's bounding box, at the level rendered.
  GeglRectangle image = *gegl_operation_source_get_bounding_box(operation, "input");
  if (level > 0) {
    image.x >>= level;
    image.y >>= level;
    image.width >>= level;
    image.height >>= level;
  }
  spallow::FrameWindow window{image.width, roi->x - image.x, roi->y - image.y};
  if (window.x < 0 || window.y < 0 || window.x + roi->width > window.frameWidth) {
    window = {roi->width, 0, 0};  // outside the image: only the region itself is known
  }
  spallow::RenderWindow(settings, spallow::AlphaPosition::Last, in, out, window);
  return TRUE;
}

gpointer parentClass = nullptr;

void ClassInit(gpointer klass, gpointer) {
  parentClass = g_type_class_peek_parent(klass);
  auto* object = G_OBJECT_CLASS(klass);
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  InstallProperties(object);
  auto* operation = GEGL_OPERATION_CLASS(klass);
  operation->prepare = Prepare;
  operation->opencl_support = FALSE;
  GEGL_OPERATION_POINT_FILTER_CLASS(klass)->process = Process;
  gegl_operation_class_set_keys(
      operation, "name", "spallow:alpha-noise", "title", "Alpha Noise", "categories", "noise",
      "position-dependent", "true", "description",
      "Pseudo-random noise mixed into each pixel's alpha by one of four rules, the colour kept; "
      "the same bits as the spallow tool",
      // GIMP 2.99 and later put an operation that names its menu there; 2.10 has the plug-in.
      "gimp:menu-path", "<Image>/Filters/Noise", "gimp:menu-label", "Alpha Noise…", nullptr);
}

void ClassFinalize(gpointer, gpointer) {}

void InstanceInit(GTypeInstance*, gpointer) {}

}  // namespace

extern "C" {

G_MODULE_EXPORT const GeglModuleInfo* gegl_module_query(GTypeModule*) {
  static const GeglModuleInfo info = {GEGL_MODULE_ABI_VERSION};
  return &info;
}

G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule* module) {
  const GTypeInfo info = {
      sizeof(AlphaNoiseClass), nullptr, nullptr,      ClassInit, ClassFinalize, nullptr,
      sizeof(AlphaNoise),      0,       InstanceInit, nullptr};
  g_type_module_register_type(module, GEGL_TYPE_OPERATION_POINT_FILTER, "SpallowAlphaNoise", &info,
                              static_cast<GTypeFlags>(0));
  return TRUE;
}

}  // extern "C"
