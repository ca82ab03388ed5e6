// The effect's controls as command-line options, named and described from the declaration
// table, and their conversion to the renderer's settings.
#ifndef SPALLOW_TOOLS_EFFECT_OPTIONS_H
#define SPALLOW_TOOLS_EFFECT_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/frames.h"
#include "render/render_pass.h"

namespace CLI {
class App;
}
namespace spallow::controls {
struct ControlDecl;
}

namespace spallow::cli {

// The options as typed; empty means not given.
struct EffectArgs {
  std::string noise, amount, originalAlpha, overflow, angle, angleRaw, cycle, variant;
};

void AddEffectOptions(CLI::App& command, EffectArgs& args);

// The tool's names for a control, from the declaration table: "--" and its option or its
// alias (empty for none); the angle also takes its raw value under each name with "-raw".
std::string OptionName(const controls::ControlDecl& control);
std::string AliasName(const controls::ControlDecl& control);
std::string RawName(const std::string& name);
// Every option of render and stream that sets the control; Cycle Noise is turned on by the
// cycle option.
std::vector<std::string> OptionsSetting(const controls::ControlDecl& control);

enum class Variant { Current, Legacy };

// A control's value for each frame: one value, or keys interpolated between frames and each
// frame's value converted from the units typed by Convert.
template <class T, class Convert>
class Track {
 public:
  Track() = default;
  explicit Track(T value) : constant_(value) {}
  Track(std::vector<Key> keys, Convert convert)
      : keys_(std::move(keys)), convert_(std::move(convert)) {}
  bool keyed() const { return !keys_.empty(); }
  T At(int64_t frame) const {
    return keys_.empty() ? constant_ : convert_(Interpolate(keys_, frame));
  }

 private:
  T constant_{};
  std::vector<Key> keys_;
  Convert convert_{};
};

// Key values in degrees (or raw units for --seed-raw) to the angle's 16.16, rounded. Made
// implicitly from its scale, and AmountUnits from its variant, so a track reads as its keys and
// their units.
struct AngleUnits {
  double scale = 1.0;  // raw units per unit of the key values
  AngleUnits(double rawPerUnit = 1.0) : scale(rawPerUnit) {}
  int32_t operator()(double value) const;
};

// Key values in the units typed (the variant's) to the Amount, as a typed value would be.
struct AmountUnits {
  Variant variant = Variant::Current;
  AmountUnits(Variant units = Variant::Current) : variant(units) {}
  float operator()(double value) const;
};

using AngleTrack = Track<int32_t, AngleUnits>;
using AmountTrack = Track<float, AmountUnits>;

struct EffectSetup {
  NoiseSettings settings;  // seedPhase and amount are the values at frame 0
  AngleTrack angle;
  AmountTrack amount;
  Variant variant = Variant::Current;
  bool amountGiven = false;

  bool keyed() const { return angle.keyed() || amount.keyed(); }
  NoiseSettings AtFrame(int64_t frame) const {
    NoiseSettings s = settings;
    s.seedPhase = angle.At(frame);
    s.amount = amount.At(frame);
    return s;
  }
};

// The options whose keys need a sequence, for messages: "--amount", "--seed/--phase" or both.
std::string KeyedOptions(const EffectSetup& setup);

// Throws UsageError naming the option, what was wrong and what is accepted.
EffectSetup ResolveEffect(const EffectArgs& args);

// The one-line notice for a frame whose output equals the input (Amount 0, the default), or an
// empty text.
std::string ZeroAmountNotice(const EffectSetup& setup);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_EFFECT_OPTIONS_H
