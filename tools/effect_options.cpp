/*
 * Declares the effect's options on a command, taking most names, help texts and limits from the
 * control table so that they follow it. Parsing stores what the user typed in EffectArgs; no value
 * is turned into effect settings here. The options share the help group "Effect".
 */
#include "tools/effect_options.h"

#include <CLI/CLI.hpp>
#include <string>

#include "controls/controls.h"
#include "controls/names.h"

namespace spallow::cli {
namespace {

using controls::AliasName;
using controls::Control;
using controls::ControlDecl;
using controls::OptionName;
using controls::RawName;

// Binds target by reference, so it must outlive parsing. The choice names only fill the help's
// type name; no check is attached, and the text is stored as typed.
void AddChoiceOption(CLI::App& command, const ControlDecl& control, std::string& target) {
  command
      .add_option(OptionName(control), target,
                  std::string(control.name.text) + ": " + std::string(control.help) + " (default " +
                      controls::DefaultChoiceName(control) + ")")
      ->type_name(controls::ChoiceNames(control, "|"))
      ->group("Effect");
}

}  // namespace

void AddEffectOptions(CLI::App& command, controls::EffectArgs& args) {
  AddChoiceOption(command, Control(kParamNoise), args.noise);
  const ControlDecl& amount = Control(kParamAmount);
  command
      .add_option(OptionName(amount), args.amount,
                  std::string(amount.name.text) + ": " + std::string(amount.help) +
                      "; valid to 10000 (Current) or 100 (Legacy); keyed over frames as 0@1,50@48, "
                      "linear between keys and held outside them (default 0: the output equals "
                      "the input)")
      ->type_name("X")
      ->group("Effect");
  AddChoiceOption(command, Control(kParamOriginalAlpha), args.originalAlpha);
  AddChoiceOption(command, Control(kParamOverflow), args.overflow);
  const ControlDecl& angle = Control(kParamSeedPhase);
  // Joined by a comma below, the two names become two spellings of one option.
  const std::string angleName = OptionName(angle), angleAlias = AliasName(angle);
  command
      .add_option(angleName + "," + angleAlias, args.angle,
                  std::string(angle.angle.staticLabel.text) + " / " +
                      std::string(angle.angle.animatedLabel.text) + ": " + std::string(angle.help) +
                      ", from -32768 to below 32768; keyed over frames as 0@1,360@101 "
                      "(default 0)")
      ->type_name("DEG")
      ->group("Effect");
  // Kept in a field of its own, apart from the angle in degrees: 1.5 degrees is 98304 here.
  command
      .add_option(RawName(angleName) + "," + RawName(angleAlias), args.angleRaw,
                  "the same angle as its raw 16.16 value (65536 is one degree); keys as above")
      ->type_name("N")
      ->group("Effect");
  // One option stands for two controls: the label comes from the checkbox, the name and limits
  // from the revolutions slider. Leaving it out means no cycling.
  const ControlDecl& cycle = Control(kParamCycleRevolutions);
  command
      .add_option(OptionName(cycle), args.cycle,
                  std::string(Control(kParamCycleNoise).checkbox.label.text) + ": " +
                      std::string(cycle.help) + ", from " + std::to_string(cycle.slider.validMin) +
                      " to " + std::to_string(cycle.slider.validMax) + " (default: no cycling)")
      ->type_name("R")
      ->group("Effect");
  // Spelled out here rather than read from a control: it says how the number given to --amount is
  // to be understood.
  command
      .add_option("--variant", args.variant,
                  "whose Amount units --amount takes: current (a float slider, full travel 100) "
                  "or legacy (a fixed-point slider, full travel 1.0) (default current)")
      ->type_name("current|legacy")
      ->group("Effect");
}

}  // namespace spallow::cli
