// The random source: bounded values, and a failing source that is reported
// rather than passed over.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <array>
#include <set>

#include "common/LogCapture.h"
#include "crypto/Random.h"

namespace {

using i2p::crypto::RandomSourceError;

int FailingBytes(unsigned char*, int) { return 0; }
int GoodStatus() { return 1; }

// Every RAND_bytes and RAND_priv_bytes of the process fails while it lives.
// The method table is the one way to make OpenSSL's source fail on demand;
// it is deprecated. (The pragma, not a define before the include: another
// file of the same unity batch may have included the header first.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class FailingSource {
 public:
  FailingSource() : m_Previous(RAND_get_rand_method()) { RAND_set_rand_method(&m_Method); }
  ~FailingSource() { RAND_set_rand_method(m_Previous); }

 private:
  RAND_METHOD m_Method = {nullptr, FailingBytes, nullptr, nullptr, FailingBytes, GoodStatus};
  const RAND_METHOD* m_Previous;
};
#pragma GCC diagnostic pop

TEST(Random, AFailingSourceIsAnErrorNeverIgnored) {
  testutil::LogCapture log(eLogCritical);
  std::array<uint8_t, 32> buf{};
  {
    FailingSource failing;
    EXPECT_THROW(i2p::crypto::RandBytes(buf.data(), buf.size()), RandomSourceError);
    EXPECT_THROW(i2p::crypto::RandPrivateBytes(buf.data(), buf.size()), RandomSourceError);
    EXPECT_THROW(i2p::crypto::RandUniform(1000), RandomSourceError);
  }
  EXPECT_TRUE(log.WaitFor("critical - Crypto: The random source failed"));
  // the source works again once it is back
  EXPECT_NO_THROW(i2p::crypto::RandBytes(buf.data(), buf.size()));
  EXPECT_NE(buf, (std::array<uint8_t, 32>{}));
}

TEST(Random, UniformValuesStayBelowTheBoundAndReachEveryValue) {
  for (uint32_t bound : {1u, 2u, 7u, 21666u, 0x80000001u}) {
    SCOPED_TRACE(bound);
    for (int i = 0; i < 2000; i++) ASSERT_LT(i2p::crypto::RandUniform(bound), bound);
  }
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000 && seen.size() < 7; i++) seen.insert(i2p::crypto::RandUniform(7));
  EXPECT_EQ(seen.size(), 7u);
}

}  // namespace
