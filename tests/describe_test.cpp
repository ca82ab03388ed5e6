// What our host tells about a module: its registration and each variant's parameters, as the
// command-line tool's inspect shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/describe.h"

namespace spallow {
namespace {

using minihost::DescribeModule;
using minihost::ModuleDescription;

// The #{cr}, #{copy} and {{*CopyYear*}} tokens are expected exactly as spelt here: the description
// prints the about text without expanding them. The text ends in a token and not in a line break,
// so Variant adds the break itself.
constexpr char kAbout[] =
    "Spallow, v1.1#{cr}#{cr}Copyright #{copy} {{*CopyYear*}} the Spallow authors.#{cr}#{cr}"
    "Introduce noise to the alpha channel of a layer.#{cr}";

// Builds the expected block for one variant. Only the match name, the entry point and the Amount
// line are passed in, so any other difference between the two variants fails the comparison. The
// amount argument must be a whole line with its own line break, since the line for parameter 3
// follows it directly.
std::string Variant(const std::string& match, const std::string& entry, const std::string& amount) {
  return "\n\"" + match + "\", entered through " + entry +
         "\n"
         "  display name  $$$/KX/Effect/Name/Spallow=Spallow\n"
         "  category      $$$/Vantrel/FiltersAndEffects/Category/NoiseAndGrain=Noise & Grain\n"
         "  kind          0x65464B54 \"eFKT\", 13, 18, reserved 0\n"
         "  about         " +
         kAbout +
         "\n"
         "  parameters    10: the input layer and 9 declared\n"
         "     #  name                         type          flags  definition\n"
         "     1  \"Noise\"                      popup            64  default 1 of 5: Uniform "
         "Random | Squared Random | (- | Uniform Animation | Squared Animation\n" +
         amount +
         "     3  \"Original Alpha\"             popup             0  default 2 of 4: Add | "
         "Clamp | Scale | Edges\n"
         "     4  \"Overflow\"                   popup             0  default 2 of 3: Clip | "
         "Wrap Back | Wrap\n"
         "     5  \"Contextual Control\"         angle             0  default 0 degrees\n"
         "     6  \"Noise Options (Animation)\"  group start      32\n"
         "     7  \" \"                          checkbox         64  \"Cycle Noise\", default "
         "off\n"
         "     8  \"Cycle (in Revolutions)\"     slider           64  valid 1 to 88, slider 1 "
         "to 30, default 1\n"
         "     9  \"Cycle (in Revolutions)\"     group end        64\n";
}

TEST(DescribeModule, BothVariantsWithTheirParameters) {
  ModuleDescription d = DescribeModule(SPALLOW_MODULE_PATH);
  EXPECT_EQ(d.registration, kErrNone);
  EXPECT_EQ(d.errors, std::vector<std::string>{});
  // This one is an ASSERT because effects[0] and effects[1] are indexed below.
  ASSERT_EQ(d.effects.size(), 2u);
  for (const auto& effect : d.effects) {
    EXPECT_TRUE(effect.entryPointFound);
    EXPECT_EQ(effect.paramsSetup, kErrNone);
    // Nine, while the text says 10: the input layer is counted there but is not an entry in
    // params.
    EXPECT_EQ(effect.params.size(), 9u);
    EXPECT_EQ(effect.errors, std::vector<std::string>{});
  }
  // Index 1 is the parameter printed as number 2, Amount. It is the one whose type differs: a
  // float slider in the variant listed first, a fixed slider in the second.
  EXPECT_EQ(d.effects[0].params[1].record.type, kParamTypeFloatSlider);
  EXPECT_EQ(d.effects[1].params[1].record.type, kParamTypeFixedSlider);

  // The path is where the build put the module, and the report opens with it, so a fixed name
  // keeps the expected text the same on every machine.
  d.path = "Spallow.so";
  EXPECT_EQ(minihost::FormatDescription(d),
            "Spallow.so registers 2 effects.\n" +
                Variant("TLVK Spallow2", "main_new",
                        "     2  \"Amount\"                     float slider      0  valid 0 to "
                        "10000, slider 0 to 100, default 0, precision 1, display flags 1\n") +
                Variant("TLVK Spallow", "FilterMain",
                        "     2  \"Amount\"                     fixed slider      0  valid 0 to "
                        "100, slider 0 to 1, default 0, precision 1, display flags 1\n"));
}

// A path that cannot be loaded comes back as an exception, not as an entry in the description's
// errors.
TEST(DescribeModule, AFileThatIsNoModule) {
  EXPECT_THROW(DescribeModule("no-such-module.so"), std::runtime_error);
}

}  // namespace
}  // namespace spallow
