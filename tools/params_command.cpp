/*
 * Prints the effect's controls, either as a readable list or as JSON. AddParamsCommand binds
 * --json to the caller's ParamsArgs, and RunParams reads that flag once parsing is over to choose
 * the output. The text form walks the table of declarations, asks for the JSON description of each
 * control and picks the wording by which keys that description holds. Nothing is kept between
 * calls, and both forms go to standard output.
 */
#include "tools/params_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "controls/controls.h"
#include "controls/description.h"
#include "controls/names.h"

namespace spallow::cli {
namespace {

using controls::ControlDecl;
using controls::Describe;
using Json = nlohmann::ordered_json;

std::string Range(const Json& pair) {
  // dump() writes each bound as a JSON number, so a pair of 0 and 100 reads "0 to 100".
  return pair[0].dump() + " to " + pair[1].dump();
}

void PrintText() {
  std::printf("The effect's controls, as options of spallow render and spallow stream:\n");
  for (const ControlDecl& c : controls::kControls) {
    // Keys differ from control to control, and reading a missing key of a const Json is undefined,
    // so a contains() test guards each optional one.
    const Json j = Describe(c);
    std::string title = j["name"].get<std::string>();
    if (j.contains("labels")) {
      title = j["labels"]["static"].get<std::string>() + " / " +
              j["labels"]["animated"].get<std::string>();
    } else if (j.contains("label")) {
      title = j["label"].get<std::string>();
    } else if (c.name.index == controls::kNoString) {
      title = "(end of the group)";
    }
    std::string options;
    for (const auto& o : j["options"])
      options += (options.empty() ? "" : ", ") + o.get<std::string>();
    std::printf("\n%d  %s  [%s]%s%s\n", c.index, title.c_str(),
                j["type"]["current"].get<std::string>().c_str(), options.empty() ? "" : "  ",
                options.c_str());
    if (j.contains("help")) std::printf("   %s\n", j["help"].get<std::string>().c_str());
    if (j.contains("choices")) {
      std::string list;
      for (const auto& choice : j["choices"]) {
        // A separator only divides the menu and has no name or label to print.
        if (choice.contains("separator")) continue;
        list += (list.empty() ? "" : ", ") + choice["name"].get<std::string>() + " (" +
                choice["label"].get<std::string>() + ")";
      }
      std::printf("   choices: %s; default %s\n", list.c_str(),
                  j["default"].get<std::string>().c_str());
    } else if (j.contains("current")) {
      std::printf("   Current variant (float slider): valid %s, slider %s, default %s\n",
                  Range(j["current"]["valid"]).c_str(), Range(j["current"]["slider"]).c_str(),
                  j["current"]["default"].dump().c_str());
      std::printf("   Legacy variant (fixed slider): valid %s, slider %s, default %s\n",
                  Range(j["legacy"]["valid"]).c_str(), Range(j["legacy"]["slider"]).c_str(),
                  j["legacy"]["default"].dump().c_str());
    } else if (j.contains("unit")) {
      std::printf("   degrees from -32768 to below 32768, default %s\n",
                  j["default"].dump().c_str());
    } else if (j.contains("slider")) {
      std::printf("   valid %s, slider %s, default %s\n", Range(j["valid"]).c_str(),
                  Range(j["slider"]).c_str(), j["default"].dump().c_str());
    } else if (j.contains("label")) {
      // The option name comes from one fixed control, not from c, so the line is right only while
      // that control is the only one to get this far down the chain.
      std::printf("   off by default; %s turns it on\n",
                  controls::OptionName(controls::Control(kParamCycleRevolutions)).c_str());
    }
  }
}

}  // namespace

// CLI11 keeps a reference to args.json and fills it while parsing, so args must outlive the parse.
CLI::App* AddParamsCommand(CLI::App& app, ParamsArgs& args) {
  CLI::App* command =
      app.add_subcommand("params", "List every control with its type, range, default and choices");
  command->add_flag("--json", args.json, "print them as JSON");
  command->footer("Examples:\n  spallow params\n  spallow params --json | jq '.controls[0]'");
  return command;
}

int RunParams(const ParamsArgs& args) {
  if (!args.json) {
    PrintText();
    return 0;
  }
  std::printf("%s\n", controls::DescriptionJson().c_str());
  return 0;
}

}  // namespace spallow::cli
