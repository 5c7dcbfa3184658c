#ifndef TRANSPORT_SSU2_SSU2_OUT_OF_SESSION_H
#define TRANSPORT_SSU2_SSU2_OUT_OF_SESSION_H

// The short-lived sessions that carry packets outside any connection: the
// peer-test session (messages 5 to 7 between Alice and Charlie, each sealed
// with the receiver's intro key) and Charlie's hole-punch session, which
// opens his NAT towards Alice and then takes her SessionRequest.
//
// Both live on the "SSU2" thread; their resend timers hold weak references.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

constexpr int SSU2_PEER_TEST_RESEND_INTERVAL = 3000;  // ms, plus up to 1999
constexpr int SSU2_PEER_TEST_RESEND_VARIANCE = 2000;
constexpr int SSU2_PEER_TEST_MAX_NUM_RESENDS = 3;
constexpr int SSU2_HOLE_PUNCH_RESEND_INTERVAL = 1000;  // ms, plus up to 499
constexpr int SSU2_HOLE_PUNCH_RESEND_VARIANCE = 500;
constexpr int SSU2_HOLE_PUNCH_MAX_NUM_RESENDS = 3;

class SSU2PeerTestSession : public SSU2Session {
 public:
  // A zero ID becomes the complement of the other one.
  SSU2PeerTestSession(SSU2SessionHost& server, uint64_t sourceConnID, uint64_t destConnID);
  ~SSU2PeerTestSession() override;

  uint8_t GetMsgNumReceived() const { return m_MsgNumReceived; }
  // At Alice, from message 5 on: whether we were in touch with Charlie's
  // endpoint then (SSU2RelayHost::IsInTouchWith), so that it proves nothing.
  bool IsConnectedRecently() const { return m_IsConnectedRecently; }
  void SetStatusChanged() { m_IsStatusChanged = true; }
  bool IsStatusChanged() const { return m_IsStatusChanged; }
  const Endpoint& GetOwnEndpoint() const { return m_OurEndpoint; }  // as Charlie saw it
  int GetNumResends() const { return m_NumResends; }

  using SSU2Session::SendPeerTest;
  // Stores the data and sends message msg now unless delayed; messages 5
  // and 6 are resent until the next one comes. With addr, that address (its
  // intro key) becomes the session's; without one nothing is sent.
  void SendPeerTest(uint8_t msg, const uint8_t* data, size_t len,
                    std::shared_ptr<const i2p::data::RouterInfo::Address> addr, bool delayed);
  void SendPeerTest(uint8_t msg, const uint8_t* data, size_t len, bool delayed);

  void Connect() override;
  bool ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len) override;
  bool ProcessPeerTest(uint8_t* buf, size_t len) override;
  void HandleAddress(const uint8_t* buf, size_t len) override;
  void HandlePeerTest(const uint8_t* buf, size_t len) override;

 private:
  void SendPeerTestPacket(uint8_t msg);
  void ScheduleResend(uint8_t msg);
  void HandlePeerTest5(const uint8_t* data, size_t len, uint32_t nonce);
  void HandlePeerTest7();
  void EndPeerTest();

  uint8_t m_MsgNumReceived = 0;
  int m_NumResends = 0;
  bool m_IsConnectedRecently = false;
  bool m_IsStatusChanged = false;
  std::vector<uint8_t> m_SignedData;  // the data of the message to send or resend
  boost::asio::steady_timer m_PeerTestResendTimer;
  Endpoint m_OurEndpoint;
};

class SSU2HolePunchSession : public SSU2Session {
 public:
  SSU2HolePunchSession(SSU2SessionHost& server, uint32_t nonce, const Endpoint& remoteEndpoint,
                       std::shared_ptr<const i2p::data::RouterInfo::Address> addr);
  ~SSU2HolePunchSession() override;

  // Keeps the RelayResponse block to repeat, sends and schedules resends.
  void SendHolePunch(const uint8_t* relayResponseBlock, size_t len);
  int GetNumResends() const { return m_NumResends; }

  bool ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len) override;

 private:
  void SendHolePunch();
  void ScheduleResend();

  int m_NumResends = 0;
  std::vector<uint8_t> m_RelayResponseBlock;
  boost::asio::steady_timer m_HolePunchResendTimer;
};

}  // namespace transport
}  // namespace i2p

#endif
