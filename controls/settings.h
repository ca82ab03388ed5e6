// The effect's controls as a user gives them, typed as text or keyed over frames, checked and
// resolved to the renderer's settings for each frame.
#ifndef SPALLOW_CONTROLS_SETTINGS_H
#define SPALLOW_CONTROLS_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controls/keys.h"
#include "render/render_pass.h"

namespace spallow::controls {

// The options as typed; empty means not given.
struct EffectArgs {
  std::string noise, amount, originalAlpha, overflow, angle, angleRaw, cycle, variant;
};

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

// The Amounts a user may give in the variant's units, both ends included.
struct AmountBounds {
  double low, high;
};
AmountBounds AmountRange(Variant variant);

// Degrees to the angle's raw 16.16, rounded half away from zero; nothing outside -32768 to below
// 32768 or where the rounding leaves 32 bits.
std::optional<int32_t> AngleFromDegrees(double degrees);

// The options whose keys need a sequence, for messages: "--amount", "--seed/--phase" or both.
std::string KeyedOptions(const EffectSetup& setup);

// Throws UsageError naming the option, what was wrong and what is accepted.
EffectSetup ResolveEffect(const EffectArgs& args);

// The one-line notice for a frame whose output equals the input (Amount 0, the default), or an
// empty text.
std::string ZeroAmountNotice(const EffectSetup& setup);

}  // namespace spallow::controls

#endif  // SPALLOW_CONTROLS_SETTINGS_H
