// The editors' descriptions of the frei0r filter, checked against the filter itself: every
// parameter they name is one it declares, with its type, default and range, and every value a
// list offers selects the choice it is shown as.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/frei0r/mapping.h"
#include "controls/controls.h"
#include "tests/frei0r_loader.h"

namespace spallow {
namespace {

using testing::Frei0rModule;

// Cuts at each separator and keeps empty parts, so the result has one part more than the text has
// separators: "a;b" gives a and b, "a;" gives a and an empty part, and an empty text gives one
// empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string Lower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF, and a plain char above 127 can be negative.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A missing attribute is recorded as a failure without stopping the test, and NaN comes back: it
// equals nothing, so an equality check made with it fails too. Text that is not a number makes
// std::stod throw, which ends the test.
double Attribute(const tinyxml2::XMLElement* e, const char* name) {
  const char* text = e->Attribute(name);
  if (text == nullptr) ADD_FAILURE() << e->Attribute("name") << " has no " << name;
  return text == nullptr ? std::nan("") : std::stod(text);
}

// What the filter reports for a parameter of a fresh instance, as text or as a number.
struct FilterDefault {
  std::string text;
  double number = 0.0;
};

// Reads the value from a throwaway instance on which nothing has been set. The type has to be
// known first, because it decides what getParamValue writes through the pointer: a char pointer
// for a string, a double otherwise.
FilterDefault DefaultOf(int index) {
  Frei0rModule& f = testing::BuiltFilter();
  f0r_instance_t instance = f.construct(8, 8);
  f0r_param_info_t info{};
  f.getParamInfo(&info, index);
  FilterDefault d;
  if (info.type == F0R_PARAM_STRING) {
    const char* text = nullptr;
    f.getParamValue(instance, &text, index);
    // Copied before destruct, since the pointer comes from the instance and may not outlive it. A
    // null pointer counts as an empty text.
    d.text = text == nullptr ? "" : text;
  } else {
    f.getParamValue(instance, &d.number, index);
  }
  f.destruct(instance);
  return d;
}

// effect_ points into the tree that doc_ owns, so it is good for as long as the fixture lives.
// GoogleTest makes a new fixture for each test, so each one parses the description afresh.
class KdenliveDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, which is why the bodies use
    // effect_ without checking it.
    ASSERT_EQ(doc_.LoadFile(SPALLOW_KDENLIVE_XML), tinyxml2::XML_SUCCESS) << doc_.ErrorStr();
    effect_ = doc_.FirstChildElement("effect");
    ASSERT_NE(effect_, nullptr);
  }
  // Gives the first parameter of that name. When there is none it records a failure and returns
  // null without stopping, so callers assert on the result before they read from it.
  const tinyxml2::XMLElement* Param(const std::string& name) const {
    for (auto* p = effect_->FirstChildElement("parameter"); p != nullptr;
         p = p->NextSiblingElement("parameter")) {
      if (name == p->Attribute("name")) return p;
    }
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
  }
  tinyxml2::XMLDocument doc_;
  const tinyxml2::XMLElement* effect_ = nullptr;
};

TEST_F(KdenliveDescription, IsTheFilterAndFoundByItsWords) {
  f0r_plugin_info_t info{};
  testing::BuiltFilter().getPluginInfo(&info);
  // Both identifiers are built from the name the filter reports at run time, so renaming the
  // filter without its description fails here.
  EXPECT_EQ(std::string(effect_->Attribute("tag")), std::string("frei0r.") + info.name);
  EXPECT_EQ(std::string(effect_->Attribute("id")), std::string("frei0r.") + info.name);
  // Kdenlive's effect list searches names.
  const std::string name = Lower(effect_->FirstChildElement("name")->GetText());
  EXPECT_NE(name.find("noise"), std::string::npos) << name;
  EXPECT_NE(name.find("alpha"), std::string::npos) << name;
}

// Three checks together make the described and the declared parameters the same set: no name comes
// twice, each is declared, and their number is num_params. With 5 declared, five different
// declared names leave none out.
TEST_F(KdenliveDescription, NamesEveryDeclaredParameterOnceWithItsTypeAndDefault) {
  f0r_plugin_info_t info{};
  testing::BuiltFilter().getPluginInfo(&info);
  // The Kdenlive types that can carry each frei0r type.
  const std::map<int, std::set<std::string>> kCarriers = {
      {F0R_PARAM_STRING, {"list"}},
      {F0R_PARAM_DOUBLE, {"animated", "constant", "list"}},
      {F0R_PARAM_BOOL, {"bool"}},
  };
  std::set<std::string> described;
  for (auto* p = effect_->FirstChildElement("parameter"); p != nullptr;
       p = p->NextSiblingElement("parameter")) {
    const std::string name = p->Attribute("name");
    SCOPED_TRACE(name);
    EXPECT_TRUE(described.insert(name).second) << "described twice";
    const int index = testing::BuiltFilter().ParamIndex(name);
    // Fatal, because the index is handed to getParamInfo and DefaultOf next.
    ASSERT_GE(index, 0) << "the filter declares no such parameter";
    f0r_param_info_t param{};
    testing::BuiltFilter().getParamInfo(&param, index);
    // at() throws for a frei0r type the table lacks, so a parameter of another type fails the test
    // until its carriers are added.
    EXPECT_EQ(kCarriers.at(param.type).count(p->Attribute("type")), 1u) << p->Attribute("type");
    ASSERT_NE(p->FirstChildElement("name"), nullptr);
    ASSERT_NE(p->FirstChildElement("comment"), nullptr);

    const FilterDefault d = DefaultOf(index);
    if (param.type == F0R_PARAM_STRING) {
      EXPECT_EQ(p->Attribute("default"), d.text);
    } else {
      // An exact comparison: the attribute's text has to parse to the very double the filter
      // reports, so a default rounded in the description fails.
      EXPECT_EQ(Attribute(p, "default"), d.number);
    }
  }
  EXPECT_EQ(described.size(), static_cast<size_t>(info.num_params));
}

TEST_F(KdenliveDescription, ListsOfferEveryChoiceUnderItsLabel) {
  struct Case {
    const char* param;
    int32_t control;
    // Turns a value of the list into a choice number counted from 1, or into nothing for a name it
    // does not know.
    std::optional<int32_t> (*byName)(std::string_view);
  };
  for (const Case c : {Case{"noise", kParamNoise, frei0r::NoiseByName},
                       Case{"original-alpha", kParamOriginalAlpha, frei0r::OriginalAlphaByName},
                       Case{"overflow", kParamOverflow, frei0r::OverflowByName}}) {
    SCOPED_TRACE(c.param);
    const tinyxml2::XMLElement* p = Param(c.param);
    ASSERT_NE(p, nullptr);
    const std::vector<std::string> values = Split(p->Attribute("paramlist"), ';');
    // Values are separated by semicolons but labels by commas, so a comma inside a label would
    // split it in two and break the size check below.
    const std::vector<std::string> labels =
        Split(p->FirstChildElement("paramlistdisplay")->GetText(), ',');
    ASSERT_EQ(values.size(), labels.size());
    const controls::PopupFields& popup = controls::Control(c.control).popup;
    size_t choices = 0;
    // An item with an empty name takes up a number but is not a choice to offer: for the items a,
    // empty, b the list must hold 2 values, while b stays choice 3.
    for (int32_t i = 0; i < popup.choiceCount; ++i) {
      choices += popup.items[static_cast<size_t>(i)].name.empty() ? 0 : 1;
    }
    EXPECT_EQ(values.size(), choices);
    for (size_t i = 0; i < values.size(); ++i) {
      const std::optional<int32_t> choice = c.byName(values[i]);
      ASSERT_TRUE(choice.has_value()) << values[i];
      // Choices count from 1 and items from 0, so choice 3 is items[2].
      EXPECT_EQ(popup.items[static_cast<size_t>(*choice - 1)].label, labels[i]) << values[i];
    }
  }
  // Every number of revolutions the effect accepts, each value giving the R it is shown as.
  const tinyxml2::XMLElement* p = Param("revolutions");
  ASSERT_NE(p, nullptr);
  const std::vector<std::string> values = Split(p->Attribute("paramlist"), ';');
  const std::vector<std::string> labels =
      Split(p->FirstChildElement("paramlistdisplay")->GetText(), ',');
  const controls::SliderFields& slider = controls::Control(kParamCycleRevolutions).slider;
  // Both ends of the range belong to it: a range of 1 to 10 needs 10 values.
  ASSERT_EQ(values.size(), static_cast<size_t>(slider.validMax - slider.validMin + 1));
  ASSERT_EQ(labels.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(frei0r::Revolutions(std::stod(values[i])), std::stoi(labels[i])) << values[i];
    // Labels must climb by one from validMin, with no gap and in order.
    EXPECT_EQ(std::stoi(labels[i]), slider.validMin + static_cast<int32_t>(i));
  }
}

TEST_F(KdenliveDescription, NumbersShowTheEffectsUnits) {
  // Kdenlive shows a value times the factor. Amount: the slider's travel, in its units.
  const tinyxml2::XMLElement* amount = Param("amount");
  ASSERT_NE(amount, nullptr);
  const controls::FloatSliderFields& slider = controls::Control(kParamAmount).floatSlider;
  // Dividing a shown number by the factor gives what the filter receives. With a factor of 100,
  // 12.5 would be sent as 0.125, and AmountValue has to make 12.5 of it again.
  const double factor = Attribute(amount, "factor");
  EXPECT_EQ(frei0r::AmountValue(Attribute(amount, "min") / factor), slider.sliderMin);
  EXPECT_EQ(frei0r::AmountValue(Attribute(amount, "max") / factor), slider.sliderMax);
  EXPECT_EQ(Attribute(amount, "decimals"), slider.precision);
  // Compared as floats, with GoogleTest's tolerance of 4 units in the last place, because the
  // division and the scaling back may round.
  for (const double shown : {0.1, 12.5, 40.0, 99.9}) {
    EXPECT_FLOAT_EQ(static_cast<float>(frei0r::AmountValue(shown / factor)),
                    static_cast<float>(shown));
  }
  // Phase: degrees, to the 16.16 angle the tool's --phase gives, at every step Kdenlive offers.
  const tinyxml2::XMLElement* phase = Param("phase");
  ASSERT_NE(phase, nullptr);
  const double phaseFactor = Attribute(phase, "factor");
  // The smallest change the shown decimals allow: 2 decimals give 0.01.
  const double step = std::pow(10.0, -Attribute(phase, "decimals"));
  EXPECT_EQ(Attribute(phase, "min"), 0.0);
  EXPECT_GE(Attribute(phase, "max"), 360.0);
  // Samples every 997th step to keep the loop short. With a step of 0.01 it visits 0, 9.97, 19.94
  // and so on; 997 shares no factor with 10, so the last digits keep changing.
  for (double shown = 0; shown <= Attribute(phase, "max"); shown += 997 * step) {
    // One degree is 65536 raw units, so 1.5 degrees must give 98304. Cycling is off here.
    EXPECT_EQ(frei0r::PhaseRaw(shown / phaseFactor, false, 1), std::lround(shown * 65536.0))
        << shown;
  }
  // With cycling, 360 is the whole cycle of R revolutions.
  EXPECT_EQ(frei0r::PhaseRaw(360.0 / phaseFactor, true, 7), 7 * 360 * controls::kFixedOne);
}

// An unreadable file is recorded as a failure and yields an empty text, so the searches that
// follow find nothing.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The texts between single quotes in a piece of QML.
std::vector<std::string> Quoted(const std::string& text) {
  std::vector<std::string> items;
  // The search resumes after the closing quote, so that a closing quote is not taken for the next
  // opening one. From `'a', qsTr('b')` come a and b; a quote without a partner ends the list.
  for (size_t open = text.find('\''); open != std::string::npos;) {
    const size_t close = text.find('\'', open + 1);
    if (close == std::string::npos) break;
    items.push_back(text.substr(open + 1, close - open - 1));
    open = text.find('\'', close + 1);
  }
  return items;
}

// The texts of the first QML array property of that name that holds only texts:
// `name: ['a', qsTr('b')]`.
std::vector<std::string> QmlArray(const std::string& qml, const std::string& name) {
  const std::string key = name + ": [";
  // A property of the same name may hold objects instead of texts. A brace in the body gives such
  // an array away, and the search moves on to the next place the key stands.
  for (size_t at = qml.find(key); at != std::string::npos; at = qml.find(key, at + 1)) {
    const size_t begin = at + key.size();
    // The body ends at the first closing bracket, so the array must not contain nested ones.
    const std::string body = qml.substr(begin, qml.find(']', begin) - begin);
    if (body.find('{') == std::string::npos) return Quoted(body);
  }
  ADD_FAILURE() << "no array " << name;
  return {};
}

// The first quoted text after each place a call or property of the given prefix stands.
std::vector<std::string> NamesAfter(const std::string& qml, const std::string& prefix) {
  // The prefix includes the opening quote, so the name starts right behind it: `filter.set('`
  // before `noise', 1)` gives noise. Repeats are kept; the caller's set drops them.
  std::vector<std::string> names;
  for (size_t at = qml.find(prefix); at != std::string::npos; at = qml.find(prefix, at + 1)) {
    const size_t open = at + prefix.size();
    const size_t close = qml.find('\'', open);
    if (close != std::string::npos) names.push_back(qml.substr(open, close - open));
  }
  return names;
}

// Reads both files once, on first use, and joins them so that one search covers both. The
// reference stays good until the program ends.
const std::string& ShotcutQml() {
  static const std::string text =
      FileText(SPALLOW_SHOTCUT_DIR "/meta.qml") + FileText(SPALLOW_SHOTCUT_DIR "/ui.qml");
  return text;
}

TEST(ShotcutFilter, EveryPropertyItSetsIsOneTheFilterDeclares) {
  const std::string& qml = ShotcutQml();
  // Collected from calls, bindings and arrays alike, then checked both ways: what the QML uses
  // must be declared, and each name in kFilterParamNames must be used.
  std::set<std::string> used;
  for (const char* prefix : {"filter.set('", "filter.get('", "filter.getDouble('",
                             "filter.resetProperty('", "filter.keyframeCount('", "property: '"}) {
    for (const std::string& name : NamesAfter(qml, prefix)) used.insert(name);
  }
  for (const char* array : {"parameters", "keyframableParameters", "simpleProperties"}) {
    for (const std::string& name : QmlArray(qml, array)) used.insert(name);
  }
  for (const std::string& name : used) {
    EXPECT_GE(testing::BuiltFilter().ParamIndex(name), 0)
        << name << ": the filter declares no such parameter";
  }
  for (const frei0r::FilterParamName& p : frei0r::kFilterParamNames) {
    EXPECT_EQ(used.count(std::string(p.name)), 1u) << p.name << " has no control";
  }
  EXPECT_NE(qml.find(R"(mlt_service: "frei0r.spallow")"), std::string::npos);
}

TEST(ShotcutFilter, ListsAreTheTablesChoicesUnderTheirLabels) {
  struct Case {
    const char* array;  // names and labels
    int32_t control;
  };
  for (const Case c : {Case{"noise", kParamNoise}, Case{"originalAlpha", kParamOriginalAlpha},
                       Case{"overflow", kParamOverflow}}) {
    SCOPED_TRACE(c.array);
    // The array names are put together from the stem: noise gives noiseNames and noiseLabels.
    const std::vector<std::string> names = QmlArray(ShotcutQml(), std::string(c.array) + "Names");
    const std::vector<std::string> labels = QmlArray(ShotcutQml(), std::string(c.array) + "Labels");
    std::vector<std::string> wantNames, wantLabels;
    const controls::PopupFields& popup = controls::Control(c.control).popup;
    for (int32_t i = 0; i < popup.choiceCount; ++i) {
      const controls::ChoiceItem& item = popup.items[static_cast<size_t>(i)];
      // Skipped on both sides, so names and labels stay paired by position.
      if (item.name.empty()) continue;
      wantNames.emplace_back(item.name);
      wantLabels.emplace_back(item.label);
    }
    // Comparing whole vectors checks the order and the number of entries as well as the texts.
    EXPECT_EQ(names, wantNames);
    EXPECT_EQ(labels, wantLabels);
  }
}

}  // namespace
}  // namespace spallow
