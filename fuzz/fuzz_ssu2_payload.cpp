// Decrypted SSU2 payloads from the network: the input's first byte picks the
// state of the session that walks the rest block by block.

#include <cstdint>
#include <memory>

#include "FuzzCommon.h"
#include "FuzzSSU2Server.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;

namespace {

// The low seven bits of the first byte index this table modulo its length, so adding, removing or
// reordering entries changes the state that a saved input selects.
const SSU2SessionState kStates[] = {
    eSSU2SessionStateUnknown,           eSSU2SessionStateTokenReceived,
    eSSU2SessionStateSessionRequestSent, eSSU2SessionStateSessionRequestReceived,
    eSSU2SessionStateSessionCreatedSent, eSSU2SessionStateSessionCreatedReceived,
    eSSU2SessionStateSessionConfirmedSent, eSSU2SessionStateEstablished,
    eSSU2SessionStateClosing,           eSSU2SessionStateClosingConfirmed,
    eSSU2SessionStateTerminated,        eSSU2SessionStateIntroduced,
    eSSU2SessionStateHolePunch,         eSSU2SessionStatePeerTest,
    eSSU2SessionStateTokenRequestReceived};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  // A one-byte input passes and gives HandlePayload an empty payload.
  if (size < 1 || size > 4096) return 0;
  auto session = std::make_shared<SSU2Session>(server);
  const bool v6 = data[0] & 0x80;
  session->SetRemoteEndpoint({boost::asio::ip::make_address(v6 ? "2001:db8::7" : "10.0.0.7"), 7000});
  // Bit 7 already chose the address family, so it is masked off here: 0x87 gives an IPv6 peer and
  // 7 % 15 = 7, the established state.
  session->SetState(kStates[(data[0] & 0x7F) % (sizeof(kStates) / sizeof(kStates[0]))]);
  session->HandlePayload(data + 1, size - 1);
  session->FlushData();
  FUZZ_CHECK(session->GetMaxPayloadSize() <= 1440);
  session->Terminate();
  // The server is static and outlives this input, so it is reset before the next one.
  server.Reset();
  return 0;
}
