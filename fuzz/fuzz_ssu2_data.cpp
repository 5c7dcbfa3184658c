// Data packets of an established SSU2 session whose keys are fixed: the
// input's first bytes choose the packet number, the flags and the sender
// (the session's own endpoint, a new one, or one in a reserved range), the
// rest is sealed as the payload (by the session itself, which sends to
// itself) so that ProcessData reads past the AEAD into
// the blocks, acknowledgements, fragments and path validation.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzSSU2Server.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;

namespace {

// Keeps the last datagram a session sends instead of sending it.
class Host : public fuzzssu2::Server {
 public:
  using fuzzssu2::Server::Send;
  void Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
            const Endpoint&) override {
    last.assign(header, header + headerLen);
    last.insert(last.end(), payload, payload + payloadLen);
  }
  std::vector<uint8_t> last;
};

// Sends to itself: one key both ways, and the peer's intro key is ours.
class Session : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  using SSU2Session::SendData;
  void FixKeys() {
    std::memset(m_KeyDataReceive, 0x33, sizeof(m_KeyDataReceive));
    std::memcpy(m_KeyDataSend, m_KeyDataReceive, sizeof(m_KeyDataSend));
  }
  void SetSendPacketNum(uint32_t n) { m_SendPacketNum = n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host server;
  if (size < 5 || size > 8 * 1400) return 0;
  auto record = fuzzssu2::OwnAddress("10.0.0.7");
  record->i = i2p::data::Tag<32>(server.GetIntroKey());
  auto session = std::make_shared<Session>(server);
  const SSU2Session::Endpoint own(boost::asio::ip::make_address("10.0.0.7"), 7000);
  session->SetRemoteEndpoint(own);
  session->SetAddress(record);
  session->FixKeys();
  session->SetState(eSSU2SessionStateEstablished);
  // several packets: each record is a 5-byte head (number, flags and sender
  // in the low bits of the first byte, 16-bit length) and its payload
  size_t at = 0;
  uint32_t number = 1;
  while (at + 5 <= size) {
    const uint8_t control = data[at];
    number += data[at + 1] % 8;  // forward in small steps, repeats included
    size_t len = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    const uint8_t flags = data[at + 4] & 0x01;
    at += 5;
    if (len > size - at) len = size - at;
    if (len > 1400) len = 1400;
    session->SetSendPacketNum(control & 0x80 ? 0 : number);
    server.last.clear();
    session->SendData(data + at, len, flags);  // nothing under 8 bytes
    at += len;
    if (server.last.empty()) continue;
    std::vector<uint8_t> datagram = server.last;
    SSU2Session::Endpoint from = own;
    if (control & 0x01) from = {boost::asio::ip::make_address("10.9.9.9"), 9000};
    session->ProcessData(datagram.data(), datagram.size(), from);
    session->FlushData();
    if (control & 0x02) session->CleanUp(i2p::util::GetSecondsSinceEpoch());
    if (session->GetState() == eSSU2SessionStateTerminated) break;
  }
  FUZZ_CHECK(session->GetMaxPayloadSize() <= 1440);
  session->Terminate();
  server.Reset();
  return 0;
}
