/*
 * Points the process at a temporary data folder before the database places its storage there,
 * since PlaceStorage reads that folder. The floodfill flag is shared by the whole process, so
 * TearDown clears it for later tests.
 */
#include "HandlerFixture.h"

#include "NetDbTestHelpers.h"
#include "base/FS.h"
#include "common/TestPaths.h"
#include "router/RouterContext.h"

namespace wiretest {

void HandlerFixture::SetUp() {
  m_Dir = testutil::MakeTempDir(m_Name);
  i2p::fs::DetectDataDir(m_Dir);
  db.PlaceStorage();
  db.uptime = 3600;
  i2p::context.SetFloodfill(true);
}

void HandlerFixture::TearDown() {
  i2p::context.SetFloodfill(false);
  testutil::RemoveTree(m_Dir);
}

std::vector<IdentHash> HandlerFixture::AddRouters(int n, bool floodfill) {
  std::vector<IdentHash> hashes;
  for (int i = 0; i < n; i++) {
    auto r = netdbtest::MakeRouter();
    db.Put(r, floodfill);
    hashes.push_back(r->GetIdentHash());
  }
  return hashes;
}

}  // namespace wiretest
