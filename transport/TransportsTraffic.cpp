// Traffic counters sampled into the bandwidth ring, and the congestion level.

#include <algorithm>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "transport/TransportsService.h"

namespace i2p {
namespace transport {

// Sample i lies (300 - i) seconds back, so every look-back finds a sample
// from the first tick on.
void Transports::InitTrafficSamples(uint64_t now) {
  // The newest slot gets the time now and each earlier one is a second older. The pointer ends on
  // the newest slot, so the first tick wraps to slot 0 and overwrites the oldest sample.
  for (int i = 0; i < TRAFFIC_SAMPLE_COUNT; i++) {
    auto& s = m_TrafficSamples[i];
    s = TrafficSample();
    s.timestamp = now - (static_cast<uint64_t>(TRAFFIC_SAMPLE_COUNT - 1 - i) * 1000);
  }
  m_TrafficSamplePtr = TRAFFIC_SAMPLE_COUNT - 1;
}

// Advances the ring by one slot, stores the running totals there and derives the three windows
// from it. The sample must be written before UpdateBandwidthValues runs, because that takes the
// slot under the pointer as the newest.
void Transports::UpdateBandwidthSample(uint64_t ts) {
  m_TrafficSamplePtr = (m_TrafficSamplePtr + 1) % TRAFFIC_SAMPLE_COUNT;
  auto& s = m_TrafficSamples[m_TrafficSamplePtr];
  s.timestamp = ts;
  s.totalReceivedBytes = m_TotalReceivedBytes;
  s.totalSentBytes = m_TotalSentBytes;
  s.totalTransitBytes = m_TotalTransitTransmittedBytes;
  uint32_t v[9];
  // The rates pass through plain copies because the helper takes references to uint32_t. Loading
  // the old values first means a window that cannot be computed is written back unchanged.
  for (int i = 0; i < 9; i++) v[i] = m_Bandwidth[i];
  UpdateBandwidthValues(1, v[eIn1s], v[eOut1s], v[eTransit1s]);
  UpdateBandwidthValues(15, v[eIn15s], v[eOut15s], v[eTransit15s]);
  UpdateBandwidthValues(300, v[eIn300s], v[eOut300s], v[eTransit300s]);
  for (int i = 0; i < 9; i++) m_Bandwidth[i] = v[i];
}

// Rates are bytes per second over the time really elapsed, so a late tick does not inflate them:
// 150000 bytes in 15000 ms give 150000 * 1000 / 15000 = 10000. Adding the ring size before the
// modulo keeps the index from going negative.
void Transports::UpdateBandwidthValues(int lookBack, uint32_t& in, uint32_t& out, uint32_t& transit) {
  const auto& newest = m_TrafficSamples[m_TrafficSamplePtr];
  const auto& older =
      m_TrafficSamples[(m_TrafficSamplePtr - lookBack + TRAFFIC_SAMPLE_COUNT) % TRAFFIC_SAMPLE_COUNT];
  // Signed arithmetic lets a clock set back show up as a negative difference; the exit below also
  // avoids dividing by zero.
  const int64_t d = static_cast<int64_t>(newest.timestamp) - static_cast<int64_t>(older.timestamp);
  if (d <= 0) {
    LogPrint(eLogError, "Transports: Backward clock jump detected, got ", d, " instead of ",
             lookBack * 1000);
    return;
  }
  in = static_cast<uint32_t>((newest.totalReceivedBytes - older.totalReceivedBytes) * 1000 / d);
  out = static_cast<uint32_t>((newest.totalSentBytes - older.totalSentBytes) * 1000 / d);
  transit = static_cast<uint32_t>((newest.totalTransitBytes - older.totalTransitBytes) * 1000 / d);
}

void Transports::ScheduleBandwidthUpdate() {
  m_Service->updateBandwidthTimer.expires_after(std::chrono::seconds(1));
  m_Service->updateBandwidthTimer.async_wait([this](const boost::system::error_code& ec) {
    // Cancelling the timer ends the chain here; otherwise each run arms the next.
    if (ec == boost::asio::error::operation_aborted) return;
    UpdateBandwidthSample(i2p::util::GetMillisecondsSinceEpoch());
    ScheduleBandwidthUpdate();
  });
}

// The result is a percentage, the worse of total and transit load, and it is not capped at 100.
// With a limit of 2048 and a transit limit of 1024, usage of 1048576 bytes per second gives 50 and
// transit of 786432 gives 75, so the level is 75.
int Transports::GetCongestionLevel(bool longTerm) const {
  const uint64_t limit = static_cast<uint64_t>(i2p::context.GetBandwidthLimit()) * 1024;
  const uint64_t transitLimit = i2p::context.GetTransitBandwidthLimit() * 1024;
  // A zero limit reports full congestion and keeps the divisions below from dividing by zero.
  if (!limit || !transitLimit) return 100;
  uint64_t usage, transitUsage;
  if (longTerm) {
    usage = std::max(m_Bandwidth[eIn300s].load(), m_Bandwidth[eOut300s].load());
    transitUsage = m_Bandwidth[eTransit300s];
  } else {
    usage = std::max(m_Bandwidth[eIn15s].load(), m_Bandwidth[eOut15s].load());
    transitUsage = m_Bandwidth[eTransit1s];  // transit reacts within a second
  }
  return static_cast<int>(std::max(usage * 100 / limit, transitUsage * 100 / transitLimit));
}

}  // namespace transport
}  // namespace i2p
