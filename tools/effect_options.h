// The effect's controls as command-line options, named and described from the declaration
// table; controls/settings.h reads what they hold.
#ifndef SPALLOW_TOOLS_EFFECT_OPTIONS_H
#define SPALLOW_TOOLS_EFFECT_OPTIONS_H

#include "controls/settings.h"

namespace CLI {
class App;
}

namespace spallow::cli {

void AddEffectOptions(CLI::App& command, controls::EffectArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_EFFECT_OPTIONS_H
