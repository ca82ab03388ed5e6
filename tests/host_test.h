// A test that drives the built module through our own host. Every host-side error fails the
// test unless the test provoked it and cleared it.
#ifndef SPALLOW_TESTS_HOST_TEST_H
#define SPALLOW_TESTS_HOST_TEST_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"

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

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_HOST_TEST_H
