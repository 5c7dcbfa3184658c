// Data packets of an established SSU2 session whose keys are fixed: the
// input's first bytes choose the packet number, the flags and the sender
// (the session's own endpoint, a new one, or one in a reserved range), the
// rest is sealed as the payload so that ProcessData reads past the AEAD into
// the blocks, acknowledgements, fragments and path validation.

#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCommon.h"
#include "FuzzSSU2Server.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;

namespace {

class Session : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  void FixKeys() {
    std::memset(m_KeyDataReceive, 0x33, sizeof(m_KeyDataReceive));
    std::memset(m_KeyDataSend, 0x44, sizeof(m_KeyDataSend));
  }
  // The datagram the peer would send: header masked as ProcessData unmasks it.
  size_t Seal(uint32_t packetNum, uint8_t flags, const uint8_t* payload, size_t len, uint8_t* out) {
    Header header;
    header.SetConnID(GetSourceConnID());
    header.SetPacketNum(packetNum);
    header.SetType(eSSU2Data);
    header.buf[13] = flags;
    header.buf[14] = header.buf[15] = 0;
    uint8_t nonce[12];
    CreateNonce(packetNum, nonce);
    if (!m_Server.AEADChaCha20Poly1305Encrypt(payload, len, header.buf, SSU2_HEADER_SIZE, m_KeyDataReceive, nonce,
                                              out + SSU2_HEADER_SIZE, len + 16))
      return 0;
    const size_t size = SSU2_HEADER_SIZE + len + 16;
    MaskHeader(header, m_Server.GetIntroKey(), m_KeyDataReceive + 32, out + size);
    std::memcpy(out, header.buf, SSU2_HEADER_SIZE);
    return size;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  if (size < 5 || size > 8 * 1400) return 0;
  auto record = fuzzssu2::OwnAddress("10.0.0.7");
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
    uint8_t datagram[SSU2_MAX_PACKET_SIZE];
    const size_t n = session->Seal(control & 0x80 ? 0 : number, flags, data + at, len, datagram);
    at += len;
    if (!n) continue;
    SSU2Session::Endpoint from = own;
    if (control & 0x01) from = {boost::asio::ip::make_address("10.9.9.9"), 9000};
    session->ProcessData(datagram, n, from);
    session->FlushData();
    if (control & 0x02) session->CleanUp(i2p::util::GetSecondsSinceEpoch());
    if (session->GetState() == eSSU2SessionStateTerminated) break;
  }
  FUZZ_CHECK(session->GetMaxPayloadSize() <= 1440);
  session->Terminate();
  server.Reset();
  return 0;
}
