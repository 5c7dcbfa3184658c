#ifndef TRANSPORT_SSU2_SSU2_CLOCK_SAMPLES_H
#define TRANSPORT_SSU2_SSU2_CLOCK_SAMPLES_H

// Clock skews that peers report, combined before they move the process-wide
// clock offset: one router alone never moves it, two that agree within a
// minute move it by their mean.

#include <cstdint>
#include <memory>

namespace i2p {
namespace data {
class IdentityEx;
}
namespace transport {

constexpr int64_t SSU2_CLOCK_SAMPLES_MAX_SPREAD = 60;  // seconds

class SSU2ClockSamples {
 public:
  // offset: seconds to add to our clock, as the router of ident sees it; 0
  // discards the pending sample.
  void Add(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> ident);
  bool HasPending() const { return m_Offset != 0; }

 private:
  int64_t m_Offset = 0;
  std::shared_ptr<const i2p::data::IdentityEx> m_Ident;
};

}  // namespace transport
}  // namespace i2p

#endif
