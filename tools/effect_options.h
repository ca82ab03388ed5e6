// The effect's controls as command-line options, named and described from the declaration
// table, and their conversion to the renderer's settings.
#ifndef SPALLOW_TOOLS_EFFECT_OPTIONS_H
#define SPALLOW_TOOLS_EFFECT_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "render/render_pass.h"
#include "tools/frames.h"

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

// The angle for each frame: one value, or keys interpolated in degrees (or raw units for
// --seed-raw) and rounded to 16.16.
class AngleTrack {
 public:
  AngleTrack() = default;
  explicit AngleTrack(int32_t raw) : constant_(raw) {}
  AngleTrack(std::vector<Key> keys, double scale) : keys_(std::move(keys)), scale_(scale) {}
  bool keyed() const { return !keys_.empty(); }
  int32_t At(int64_t frame) const;

 private:
  int32_t constant_ = 0;
  std::vector<Key> keys_;
  double scale_ = 1.0;  // raw units per unit of the key values
};

// The Amount for each frame: one value, or keys interpolated in the units typed (the variant's)
// and converted for each frame as a typed value would be.
class AmountTrack {
 public:
  AmountTrack() = default;
  explicit AmountTrack(float amount) : constant_(amount) {}
  AmountTrack(std::vector<Key> keys, Variant variant) : keys_(std::move(keys)), variant_(variant) {}
  bool keyed() const { return !keys_.empty(); }
  float At(int64_t frame) const;

 private:
  float constant_ = 0;
  std::vector<Key> keys_;
  Variant variant_ = Variant::Current;
};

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
