// The effect as a frei0r filter (RGBA8888: alpha is the fourth byte). Rendering is stateless
// per frame: the phase is a parameter the host keys, never the time argument, which hosts pass
// in different units. Nothing throws out of these functions.
extern "C" {
#include <frei0r.h>
}

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "adapters/frei0r/frame_pool.h"
#include "adapters/frei0r/mapping.h"
#include "controls/controls.h"
#include "controls/names.h"
#include "host/export.h"
#include "host/host_records.h"
#include "render/render_pass.h"

namespace spallow::frei0r {
namespace {

// What the opaque handle points to: f0r_construct makes it, the other calls cast back to it, and
// f0r_destruct frees it. The size stays as constructed. The values change between frames and are
// read anew by f0r_update, with no lock of their own.
struct Instance {
  unsigned width;
  unsigned height;
  FilterValues values;
  // What f0r_get_param_value hands out for the string parameters; the host must not free it.
  std::string names[kFilterParamCount];
  // An unknown name is told once per parameter, not on every frame a host sets it again.
  bool warned[kFilterParamCount] = {};
};

// Indexed by FilterParam, so the order has to follow that enum. The type also fixes what the
// host's param pointer points at: a double for DOUBLE and BOOL, a char pointer for STRING. The
// switches in f0r_set_param_value and f0r_get_param_value have to agree with it.
constexpr int kParamTypes[kFilterParamCount] = {
    F0R_PARAM_STRING, F0R_PARAM_DOUBLE, F0R_PARAM_STRING, F0R_PARAM_STRING,
    F0R_PARAM_DOUBLE, F0R_PARAM_BOOL,   F0R_PARAM_DOUBLE,
};

// The explanations name the accepted values, from the same table the host's controls come from.
std::string Explanation(int index) {
  // The numeric parameters are worded here because their frei0r units differ from the control's
  // own. The three choices fall through to the declaration table, where the index is used
  // unchecked.
  switch (index) {
    case kAmount:
      return "strength of the noise: 0 none, 1 the slider's full travel, up to 100";
    case kPhase:
      return "angle of the noise in cycles: the seed of static noise, the phase of animated "
             "noise; 0 to 1 is one cycle (R revolutions with cycling on)";
    case kCycle:
      return "make animated noise repeat after the number of revolutions";
    case kRevolutions:
      return "revolutions per cycle: 1 + round(87 x), from 1 to 88";
    default:
      break;
  }
  const controls::ControlDecl& control =
      controls::Control(kFilterParamNames[static_cast<size_t>(index)].control);
  return std::string(control.help) + ": " + controls::ChoiceNames(control, ", ");
}

// The texts are built on the first call and live as long as the process, so the host may keep the
// c_str() that f0r_get_param_info hands it. A new parameter needs its own entry here, or its text
// would be empty.
const std::string& ExplanationText(int index) {
  static const std::string kTexts[kFilterParamCount] = {
      Explanation(0), Explanation(1), Explanation(2), Explanation(3),
      Explanation(4), Explanation(5), Explanation(6)};
  return kTexts[index];
}

// Popup values count from 1, so value 2 reads items[1]; anything outside the popup gives an empty
// string. The pointer goes into the table and is read as a C string, so the names there have to
// end in a null byte, which string_view alone does not promise.
const char* ChoiceLabel(int32_t param, int32_t value) {
  const controls::PopupFields& popup = controls::Control(param).popup;
  if (value < 1 || value > popup.choiceCount) return "";
  return popup.items[static_cast<size_t>(value - 1)].name.data();
}

}  // namespace
}  // namespace spallow::frei0r

using namespace spallow;
using namespace spallow::frei0r;

SPALLOW_EXPORT int f0r_init() {
  return 1;
}

// The threads have to end before the host unloads the library, since the code they run goes with
// it.
SPALLOW_EXPORT void f0r_deinit() {
  ReleaseFramePool();
}

SPALLOW_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  info->name = "spallow";
  info->author = "the Spallow authors";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 1;
  info->num_params = kFilterParamCount;
  info->explanation = "Introduce noise to the alpha channel of a layer.";
}

// An index out of range leaves info untouched.
SPALLOW_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
  if (index < 0 || index >= kFilterParamCount) return;
  info->name = kFilterParamNames[static_cast<size_t>(index)].name.data();
  info->type = kParamTypes[index];
  info->explanation = ExplanationText(index).c_str();
}

SPALLOW_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  // Without nothrow, a failed allocation would throw into the C host. Value initialisation applies
  // the FilterValues defaults and clears the warned flags.
  auto* instance = new (std::nothrow) Instance{};
  if (instance == nullptr) return nullptr;
  instance->width = width;
  instance->height = height;
  // Counted only once the allocation has succeeded, so it pairs with InstanceDestroyed;
  // f0r_destruct returns on null before counting for the same reason.
  InstanceCreated();
  return instance;
}

SPALLOW_EXPORT void f0r_destruct(f0r_instance_t instance) {
  if (instance == nullptr) return;
  delete static_cast<Instance*>(instance);
  InstanceDestroyed();
}

// Doubles are stored exactly as given; clamping and rounding wait for SettingsFrom at the next
// frame. An unknown index changes nothing.
SPALLOW_EXPORT void f0r_set_param_value(f0r_instance_t handle, f0r_param_t param, int index) {
  auto* instance = static_cast<Instance*>(handle);
  if (instance == nullptr || param == nullptr) return;
  FilterValues& v = instance->values;
  switch (index) {
    case kAmount:
      v.amount = *static_cast<const double*>(param);
      break;
    case kPhase:
      v.phase = *static_cast<const double*>(param);
      break;
    case kCycle:
      v.cycle = *static_cast<const double*>(param);
      break;
    case kRevolutions:
      v.revolutions = *static_cast<const double*>(param);
      break;
    case kNoise:
    case kOriginalAlpha:
    case kOverflow: {
      // For a string frei0r passes the address of a char pointer, hence the extra dereference. The
      // text is turned into a number within this call, so the host's buffer is not kept.
      const char* text = *static_cast<char* const*>(param);
      if (text == nullptr) return;
      // An unknown name keeps the value as it was.
      const std::optional<int32_t> choice = index == kNoise           ? NoiseByName(text)
                                            : index == kOriginalAlpha ? OriginalAlphaByName(text)
                                                                      : OverflowByName(text);
      // A reference, so that one assignment serves all three choices and the warning can tell
      // which value is kept.
      int32_t& value = index == kNoise           ? v.noise
                       : index == kOriginalAlpha ? v.originalAlpha
                                                 : v.overflow;
      if (choice) {
        value = *choice;
      } else if (!instance->warned[index]) {
        // A filter has no way to report an error, so this goes to the log the host shows.
        instance->warned[index] = true;
        // Building the message allocates and may throw, which must not reach the C host. The flag
        // is already set, so a failure costs the log line and is not retried on later frames.
        try {
          std::fprintf(stderr, "%s\n", UnknownChoiceWarning(index, text, value).c_str());
        } catch (...) {
        }
      }
      break;
    }
    default:
      break;
  }
}

// Gives back what was set, not what is rendered: an amount of 250 reads as 250 although rendering
// clamps it to 100.
SPALLOW_EXPORT void f0r_get_param_value(f0r_instance_t handle, f0r_param_t param, int index) {
  auto* instance = static_cast<Instance*>(handle);
  if (instance == nullptr || param == nullptr) return;
  const FilterValues& v = instance->values;
  switch (index) {
    case kAmount:
      *static_cast<double*>(param) = v.amount;
      break;
    case kPhase:
      *static_cast<double*>(param) = v.phase;
      break;
    case kCycle:
      *static_cast<double*>(param) = v.cycle;
      break;
    case kRevolutions:
      *static_cast<double*>(param) = v.revolutions;
      break;
    case kNoise:
    case kOriginalAlpha:
    case kOverflow: {
      const int32_t value = index == kNoise           ? v.noise
                            : index == kOriginalAlpha ? v.originalAlpha
                                                      : v.overflow;
      // ChoiceLabel takes a control's id, which is not the frei0r index, so the index is
      // translated first.
      const int32_t control = kFilterParamNames[static_cast<size_t>(index)].control;
      *static_cast<const char**>(param) = ChoiceLabel(control, value);
      break;
    }
    default:
      break;
  }
}

SPALLOW_EXPORT void f0r_update(f0r_instance_t handle, double /*time*/, const uint32_t* inframe,
                               uint32_t* outframe) {
  const auto* instance = static_cast<const Instance*>(handle);
  if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
  const auto width = static_cast<int32_t>(instance->width);
  const auto height = static_cast<int32_t>(instance->height);
  const NoiseSettings settings = SettingsFrom(instance->values);
  // Rows are packed with no padding: a width of 1920 gives 7680 bytes a row. The product is taken
  // in ptrdiff_t, not in 32 bits.
  const ConstImage in{reinterpret_cast<const uint8_t*>(inframe), ptrdiff_t{width} * 4, width,
                      height};
  const Image out{reinterpret_cast<uint8_t*>(outframe), ptrdiff_t{width} * 4, width, height};
  // True means the output is already written, so such a frame neither waits for the shared threads
  // nor starts them.
  if (!WriteUnrenderedFrame(settings, in, out)) RenderFrameInBands(settings, in, out);
}

SPALLOW_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                const uint32_t* /*inframe2*/, const uint32_t* /*inframe3*/,
                                uint32_t* outframe) {
  f0r_update(instance, time, inframe1, outframe);
}
