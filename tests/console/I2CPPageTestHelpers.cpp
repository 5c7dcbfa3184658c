#include "I2CPPageTestHelpers.h"

#include <mutex>

#include "protocols/i2cp/I2CPDestination.h"
#include "protocols/i2cp/I2CPMessages.h"

namespace consoletest {

namespace {

// The session side of the I2CP tests' double, with the lease-set
// destination the pages read.
class PageDestination : public i2cptest::RecordingDestination {
 public:
  PageDestination(boost::asio::io_context& service, std::shared_ptr<i2p::client::I2CPSession> owner,
                  std::shared_ptr<const i2p::data::IdentityEx> identity, const i2p::util::Mapping& params)
      : RecordingDestination(nullptr, std::move(owner), identity, params),
        m_LeaseSet(std::make_shared<i2p::client::I2CPDestination>(service, nullptr, identity, false, true, params)) {}
  void Stop() override {
    RecordingDestination::Stop();
    std::lock_guard<std::mutex> l(m_Mutex);
    m_LeaseSet = nullptr;
  }
  std::shared_ptr<i2p::client::LeaseSetDestination> GetLeaseSetDestination() override {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_LeaseSet;
  }

 private:
  std::mutex m_Mutex;
  std::shared_ptr<i2p::client::LeaseSetDestination> m_LeaseSet;
};

}  // namespace

std::shared_ptr<i2p::client::I2CPSessionDestination> MakePageDestination(
    boost::asio::io_context& service, std::shared_ptr<i2p::client::I2CPSession> owner,
    std::shared_ptr<const i2p::data::IdentityEx> identity, bool, const i2p::util::Mapping& params) {
  if (std::string(params["inbound.nickname"]) == "bare")
    return std::make_shared<i2cptest::RecordingDestination>(nullptr, std::move(owner), std::move(identity), params);
  return std::make_shared<PageDestination>(service, std::move(owner), std::move(identity), params);
}

bool CreateI2CPSession(i2cptest::RawClient& client, const std::string& nickname, uint16_t& id, std::string& base32) {
  auto keys = i2cptest::MakeKeys();
  base32 = keys.GetPublic()->GetIdentHash().ToBase32();
  if (!client.SendFrame(i2p::client::I2CP_CREATE_SESSION_MESSAGE,
                        i2cptest::CreateSessionPayload(keys, {{"inbound.nickname", nickname}})))
    return false;
  uint8_t type = 0;
  i2cptest::Bytes payload;
  while (client.ReadFrame(type, payload))
    if (type == i2p::client::I2CP_SESSION_STATUS_MESSAGE) {
      const bool created = payload.size() == 3 && payload[2] == i2p::client::eI2CPSessionStatusCreated;
      if (created) id = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
      return created;
    }
  return false;
}

}  // namespace consoletest
