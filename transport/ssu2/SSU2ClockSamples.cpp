/*
 * Holds at most one pending sample until a different router reports a second, then adjusts the
 * clock or drops both. A nonzero m_Offset is what marks a sample as pending.
 */
#include "transport/ssu2/SSU2ClockSamples.h"

#include <cstring>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/Identity.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_SAME_ROUTER_HASH_PREFIX = 8;

bool SameRouter(const i2p::data::IdentityEx& a, const i2p::data::IdentityEx& b) {
  return std::memcmp(a.GetIdentHash(), b.GetIdentHash(), SSU2_SAME_ROUTER_HASH_PREFIX) == 0;
}

}  // namespace

void SSU2ClockSamples::Add(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> ident) {
  if (!offset) {
    m_Offset = 0;
    m_Ident = nullptr;
    return;
  }
  if (!m_Offset) {
    m_Offset = offset;
    m_Ident = std::move(ident);
    return;
  }
  // An unknown identity on either side counts as the same router. The first sample stays pending
  // for another router to confirm.
  if (!m_Ident || !ident || SameRouter(*m_Ident, *ident)) {
    LogPrint(eLogWarning, "SSU2: Time offsets from same router. Clock not adjusted");
    return;
  }
  const int64_t spread = offset > m_Offset ? offset - m_Offset : m_Offset - offset;
  if (spread >= SSU2_CLOCK_SAMPLES_MAX_SPREAD)
    LogPrint(eLogWarning, "SSU2: Time offsets are too different. Clock not adjusted");
  else {
    // Samples of 30 and 70 differ by 40, under the limit, and move the clock by 50.
    const int64_t mean = (m_Offset + offset) / 2;
    i2p::util::AdjustTimeOffset(mean);
    LogPrint(eLogWarning, "SSU2: Clock adjusted by ", mean, " seconds");
  }
  m_Offset = 0;
  m_Ident = nullptr;
}

}  // namespace transport
}  // namespace i2p
