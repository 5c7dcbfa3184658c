#ifndef TESTS_NETDB_HANDLER_FIXTURE_H
#define TESTS_NETDB_HANDLER_FIXTURE_H

// What the database's message handlers are tested with: a database of our
// own with its folders in a temporary data folder, our router a floodfill up
// for an hour, and the doubles of the wire that keep what the database sends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreTestHelpers.h"
#include "WireDoubles.h"

namespace wiretest {

class HandlerFixture : public ::testing::Test {
 protected:
  explicit HandlerFixture(std::string name) : m_Name(std::move(name)) {}
  void SetUp() override;
  void TearDown() override;

  // n fresh records in the router table, in the floodfill table too when asked.
  std::vector<IdentHash> AddRouters(int n, bool floodfill);

  std::string m_Name, m_Dir;
  WireDoubles wire;
  storetest::OwnRouter own;
  storetest::TestNetDb db;
};

}  // namespace wiretest

#endif
