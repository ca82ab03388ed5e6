// A test that drives the built module through our own host. Every host-side error fails the
// test unless the test provoked it and cleared it.
#ifndef SPALLOW_TESTS_HOST_TEST_H
#define SPALLOW_TESTS_HOST_TEST_H

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"

namespace spallow::minihost {

inline void PrintTo(Entry entry, std::ostream* out) {
  *out << (entry == Entry::MainNew ? "main_new" : "FilterMain");
}

}  // namespace spallow::minihost

namespace spallow::testing {

class HostTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(host_.errors(), std::vector<std::string>{}); }

  // The string table reference kept in a global block.
  static StringTableRef TableIn(Handle handle) {
    StringTableRef table;
    std::memcpy(&table, *handle, sizeof table);
    return table;
  }

  minihost::Host host_{SPALLOW_MODULE_PATH};
};

// A test run through each entry point in turn.
class EntryPointTest : public HostTest, public ::testing::WithParamInterface<minihost::Entry> {
 protected:
  bool Legacy() const { return GetParam() == minihost::Entry::FilterMain; }

  minihost::CommandResult Command(uint32_t command, const minihost::CommandSetup& setup = {}) {
    return host_.Command(GetParam(), command, setup);
  }

  Handle SetUpGlobals() {
    EXPECT_EQ(Command(kHostCommandGlobalSetup).code, kErrNone);
    host_.ClearCalls();
    return host_.globalData();
  }
};

inline std::string EntryName(const ::testing::TestParamInfo<minihost::Entry>& info) {
  return info.param == minihost::Entry::MainNew ? "main_new" : "FilterMain";
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_HOST_TEST_H
