// Peer tests inside established sessions: Alice's message 1 and her reading
// of message 4, Bob relaying messages 1 and 3, and Charlie judging message 2.
// Messages 5 to 7 travel outside sessions (SSU2OutOfSession).

#include <algorithm>
#include <cstring>
#include <list>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"
#include "i2np/I2NPBuilders.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2OutOfSession.h"
#include "transport/ssu2/SSU2RelayBlocks.h"
#include "transport/ssu2/SSU2RelayHost.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_PEER_TEST_ENDPOINT_ROOM = 86;
// A forwarded block grows by 32 bytes over the received one, because a router hash is put between
// its flag and its data.
constexpr size_t SSU2_PEER_TEST_ROUTERINFO_RESERVE = 32;
constexpr size_t SSU2_PEER_TEST_SEPARATE_ROUTERINFO_MARGIN = 48;
constexpr size_t SSU2_PEER_TEST_HASHED_DATA_OFFSET = 35;  // message number, code, flag, hash
constexpr size_t SSU2_PEER_TEST_DATA_OFFSET = 3;
// Fills the hash field of message 4 when Bob refuses and there is no Charlie to name.
const uint8_t SSU2_ZERO_HASH[32] = {0};

// The family of an address: 1 IPv4, 0 IPv6, -1 neither or none.
int AddressFamily(const std::shared_ptr<const i2p::data::RouterInfo::Address>& address) {
  if (!address) return -1;
  if (address->IsV4()) return 1;
  return address->IsV6() ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------- status

int SSU2Session::GetRouterStatus() const {
  auto relay = m_Server.GetRelayHost();
  const int family = AddressFamily(m_Address);
  // Without a relay host, or with an address of neither family, there is no status to look up and
  // the result is unknown.
  return relay && family >= 0 ? relay->GetRouterStatus(family == 1) : SSU2_ROUTER_STATUS_UNKNOWN;
}

void SSU2Session::SetRouterStatus(int status) {
  auto relay = m_Server.GetRelayHost();
  const int family = AddressFamily(m_Address);
  if (relay && family >= 0) relay->SetRouterStatus(family == 1, status);
}

// Asks the server directly, so unlike the setter below it works without a relay host.
bool SSU2Session::GetTestingState() const {
  const int family = AddressFamily(m_Address);
  return family >= 0 && m_Server.IsTesting(family == 1);
}

void SSU2Session::SetTestingState(bool testing) {
  auto relay = m_Server.GetRelayHost();
  const int family = AddressFamily(m_Address);
  if (!relay || family < 0) return;
  relay->SetTesting(family == 1, testing);
  if (!testing) m_Server.AdjustTimeOffset(0, nullptr);  // a sample belongs to the test that ends
}

// ---------------------------------------------------------------- Alice: message 1

bool SSU2Session::ProcessPeerTest(uint8_t* buf, size_t len) {
  (void)buf, (void)len;
  LogPrint(eLogWarning, "SSU2:  Unexpected peer test message for this session type");
  return false;
}

// Builds the part that Alice signs: version at byte 0, nonce at 1, time at 5, endpoint size at 9,
// then the endpoint and the signature. Returns 0 when no block can be made, which stops the caller
// from sending.
size_t SSU2Session::CreatePeerTestBlock(uint8_t* buf, size_t room, uint32_t nonce) {
  auto local = FindLocalAddress();
  auto bob = GetRemoteIdentity();
  // Charlie will send message 5 to the endpoint named here, so it needs a real host and port, and
  // it must be of the family this session runs over.
  if (!local || !local->port || local->host.is_unspecified() ||
      local->host.is_v4() != m_RemoteEndpoint.address().is_v4()) {
    LogPrint(eLogWarning, "SSU2: Can't find local address for peer test");
    return 0;
  }
  if (!bob) return 0;
  uint8_t data[SSU2_PEER_TEST_DATA_HEADER_SIZE + SSU2_PEER_TEST_ENDPOINT_ROOM + 128];
  data[0] = SSU2_PEER_TEST_DATA_VERSION;
  htobe32buf(data + 1, nonce);
  htobe32buf(data + 5, static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch()));
  const size_t asz = CreateEndpoint(data + SSU2_PEER_TEST_DATA_HEADER_SIZE, SSU2_PEER_TEST_ENDPOINT_ROOM,
                                    Endpoint(local->host, static_cast<uint16_t>(local->port)));
  if (!asz) return 0;
  // Bob reads this byte to choose a Charlie of the same family; 6 means IPv4.
  data[9] = static_cast<uint8_t>(asz);
  const size_t signedLen = SSU2_PEER_TEST_DATA_HEADER_SIZE + asz;
  const size_t sigLen = m_Server.GetPrivateKeys().GetSignatureLen();
  if (signedLen + sigLen > sizeof(data)) return 0;
  SignedData s;
  // Alice's own hash is left out (null) from what she signs. Charlie passes null as well when he
  // verifies message 1's signature, and the two calls have to stay alike.
  FillPeerTestSignedData(s, bob->GetIdentHash(), nullptr, data, signedLen);
  s.Sign(m_Server.GetPrivateKeys(), data + signedLen);
  return i2p::transport::CreatePeerTestBlock(buf, room, 1, eSSU2PeerTestCodeAccept, nullptr, data,
                                             signedLen + sigLen);
}

void SSU2Session::SendPeerTest() {
  auto relay = m_Server.GetRelayHost();
  if (!relay) return;
  uint32_t nonce;
  i2p::crypto::RandBytes(&nonce, sizeof(nonce));
  const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  // The connection ID is derived from the nonce, and Charlie derives the same one for his end, so
  // messages outside sessions can find this test. Both tables are filled before anything is sent
  // because message 5 may overtake message 4.
  auto session = std::make_shared<SSU2PeerTestSession>(m_Server, NonceConnID(nonce), 0);
  relay->AddRequestedPeerTest(nonce, session, ts / 1000);
  m_Server.AddSession(session);
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  size_t size = CreatePeerTestBlock(payload, room, nonce);
  if (!size) return;  // the filed session expires on its own
  size += CreatePaddingBlock(payload + size, room - size);
  SendBlocks(payload, size, SSU2_FLAG_IMMEDIATE_ACK_REQUESTED, true);
  if (auto bob = GetRemoteIdentity())
    LogPrint(eLogDebug, "SSU2: PeerTest msg=1 sent to ", i2p::data::GetIdentHashAbbreviation(bob->GetIdentHash()));
}

// ---------------------------------------------------------------- dispatch

void SSU2Session::HandlePeerTest(const uint8_t* buf, size_t len) {
  if (len < 3) return;
  const uint8_t msg = buf[0];
  // Messages 2 and 4 carry a router hash before the data, the other two do not.
  const size_t dataOffset = (msg == 2 || msg == 4) ? SSU2_PEER_TEST_HASHED_DATA_OFFSET : SSU2_PEER_TEST_DATA_OFFSET;
  // Five bytes of data cover the version and the nonce, which the handlers read without checking
  // again. Message 1 thus needs at least 3 + 5 = 8 bytes and message 4 at least 35 + 5 = 40.
  // Handlers that read further check the length themselves.
  if (len < dataOffset + 5) return;
  const uint8_t* data = buf + dataOffset;
  const size_t dataLen = len - dataOffset;
  switch (msg) {
    case 1:
    case 3:
      HandlePeerTestAsBob(msg, buf, len, data, dataLen);
      break;
    case 2:
      HandlePeerTestAsCharlie(buf + SSU2_PEER_TEST_DATA_OFFSET, data, dataLen);
      break;
    case 4:
      HandlePeerTest4(buf[1], buf + SSU2_PEER_TEST_DATA_OFFSET, data, dataLen);
      break;
    default:
      LogPrint(eLogWarning, "SSU2: PeerTest unexpected msg num ", static_cast<int>(msg));
  }
}

// ---------------------------------------------------------------- Bob

void SSU2Session::ForwardPeerTest(const std::shared_ptr<SSU2Session>& to, const i2p::data::IdentHash& about,
                                  uint8_t msg, uint8_t code, const uint8_t* hash, const uint8_t* data, size_t len,
                                  size_t blockLen, uint8_t flags) {
  // Sends the test on through another session, together with the record of the router it is about,
  // since the receiver needs that router's keys to verify the signature. Without a record to
  // forward, the test block goes alone.
  auto relay = m_Server.GetRelayHost();
  if (!relay || !to) return;
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  size_t size = 0;
  if (auto record = relay->FindRouterToForward(about)) {
    // Room for the record after the received block's size and the hash that forwarding adds.
    const size_t riRoom =
        room > blockLen + SSU2_PEER_TEST_ROUTERINFO_RESERVE ? room - blockLen - SSU2_PEER_TEST_ROUTERINFO_RESERVE : 0;
    size = CreateRouterInfoBlock(payload, riRoom, record);
    if (!size) {
      // too big to ride along: the record goes ahead as a message of its own,
      // in one packet before the test when it fits there
      auto msgs = std::list<std::shared_ptr<I2NPMessage> >{CreateDatabaseStoreMsg(record)};
      const size_t i2np = to->CreateI2NPBlock(payload, room, msgs.front());
      if (i2np) {
        const size_t padded = i2np + to->CreatePaddingBlock(payload + i2np, room - i2np);
        to->SendBlocks(payload, padded, flags, true);
      } else
        to->SendI2NPMessages(msgs);
    } else if (size + blockLen + SSU2_PEER_TEST_SEPARATE_ROUTERINFO_MARGIN > room) {
      to->SendBlocks(payload, size, flags, true);
      size = 0;
    }
  }
  const size_t block = i2p::transport::CreatePeerTestBlock(payload + size, room - size, msg, code, hash, data, len);
  if (!block) return;
  size += block;
  size += CreatePaddingBlock(payload + size, room - size);
  to->SendBlocks(payload, size, flags, true);
}

void SSU2Session::HandlePeerTestAsBob(uint8_t msg, const uint8_t* block, size_t blockLen, const uint8_t* data,
                                      size_t len) {
  auto relay = m_Server.GetRelayHost();
  auto peer = GetRemoteIdentity();
  if (!relay || !peer) return;
  const uint32_t nonce = bufbe32toh(data + 1);
  if (msg == 3) {
    // The nonce was filed with Alice's session when her message 1 came through, which is how
    // Charlie's answer finds its way back. An unknown nonce or a session no longer established
    // ends the relaying here.
    auto alice = relay->GetPeerTest(nonce);
    if (!alice || !alice->IsEstablished()) {
      LogPrint(eLogDebug, "SSU2: Unknown peer test 3 nonce ", nonce);
      return;
    }
    // this session's peer is Charlie
    ForwardPeerTest(alice, peer->GetIdentHash(), 4, block[1], peer->GetIdentHash(), data, len, blockLen, 0);
    return;
  }
  // message 1 from Alice; the endpoint's size names the family
  if (len < SSU2_PEER_TEST_DATA_HEADER_SIZE) return;
  const uint8_t transports = data[9] == 6 ? i2p::data::RouterInfo::eSSU2V4 : i2p::data::RouterInfo::eSSU2V6;
  auto charlie = relay->GetRandomPeerTestSession(transports, peer->GetIdentHash());
  if (!charlie) {
    uint8_t payload[SSU2_MAX_PACKET_SIZE];
    const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
    // Alice gets her own data back, because she finds her test by the nonce in it. Nothing has
    // been filed for this nonce yet, so there is nothing to undo.
    size_t size = i2p::transport::CreatePeerTestBlock(payload, room, 4, eSSU2PeerTestCodeBobNoCharlieAvailable,
                                                      SSU2_ZERO_HASH, data, len);
    if (!size) return;
    size += CreatePaddingBlock(payload + size, room - size);
    SendBlocks(payload, size, 0, true);
    return;
  }
  // Filed only once a Charlie is found. A nonce already in use is ignored without an answer, so
  // that the pending test keeps its own way back to its Alice.
  if (!relay->AddPeerTest(nonce, shared_from_this(), i2p::util::GetSecondsSinceEpoch())) {
    LogPrint(eLogInfo, "SSU2: Peer test 1 nonce ", nonce, " already exists. Ignored");
    return;
  }
  ForwardPeerTest(charlie, peer->GetIdentHash(), 2, eSSU2PeerTestCodeAccept, peer->GetIdentHash(), data, len,
                  blockLen, SSU2_FLAG_IMMEDIATE_ACK_REQUESTED);
}

// ---------------------------------------------------------------- Charlie

void SSU2Session::HandlePeerTestAsCharlie(const uint8_t* aliceHashBytes, const uint8_t* data, size_t len) {
  // Judges Alice's request and reports to Bob in message 3, whether accepted or refused. On
  // acceptance message 5 also goes straight to Alice, before message 3 is sent.
  auto relay = m_Server.GetRelayHost();
  auto bob = GetRemoteIdentity();
  if (!relay || !bob || len < SSU2_PEER_TEST_DATA_HEADER_SIZE) return;
  const size_t asz = data[9];
  const size_t signedLen = SSU2_PEER_TEST_DATA_HEADER_SIZE + asz;
  const size_t ownSigLen = m_Server.GetPrivateKeys().GetSignatureLen();
  // The endpoint size is a byte sent by the peer and can be up to 255, so this check has to come
  // before signedLen bytes are copied.
  if (len < signedLen + ownSigLen) return;
  const i2p::data::IdentHash aliceHash(aliceHashBytes);
  const uint32_t nonce = bufbe32toh(data + 1);
  // the data of messages 3 and 5: Alice's, signed by us in place of her
  std::vector<uint8_t> signedData(signedLen + ownSigLen);
  std::copy(data, data + signedLen, signedData.begin());
  SignedData s;
  // Unlike Alice's signature, ours covers her hash too; she verifies message 4 with her own hash
  // in that place.
  FillPeerTestSignedData(s, bob->GetIdentHash(), &aliceHash, data, signedLen);
  s.Sign(m_Server.GetPrivateKeys(), signedData.data() + signedLen);

  // Stays at accept unless a check below fails; the first failure decides the code. Acceptance
  // therefore implies that ep and aliceAddress have been set.
  uint8_t code = eSSU2PeerTestCodeAccept;
  auto alice = m_Server.FindRouter(aliceHash);
  Endpoint ep;
  std::shared_ptr<const i2p::data::RouterInfo::Address> aliceAddress;
  if (!alice)
    code = eSSU2PeerTestCodeCharlieAliceIsUnknown;
  else if (len < signedLen + alice->GetIdentity()->GetSignatureLen())
    code = eSSU2PeerTestCodeCharlieSignatureMissing;
  else {
    FillPeerTestSignedData(s, bob->GetIdentHash(), nullptr, data, signedLen);
    if (!s.Verify(alice->GetIdentity(), data + signedLen))
      code = eSSU2PeerTestCodeCharlieAliceIsBanned;
    else if (m_Server.FindSession(aliceHash))
      code = eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected;
    else {
      auto local = (ExtractEndpoint(data + SSU2_PEER_TEST_DATA_HEADER_SIZE, asz, ep) &&
                    !ep.address().is_unspecified() && ep.port())
                       ? m_Server.GetLocalAddress(ep.address().is_v4())
                       : nullptr;
      // Looked up only after we are known to have an address of that family; a null on either side
      // ends as an unsupported address.
      if (local) aliceAddress = alice->GetSSU2Address(ep.address().is_v4());
      if (!local || !aliceAddress || !relay->IsSupported(ep.address()) || !local->IsPeerTesting())
        code = eSSU2PeerTestCodeCharlieUnsupportedAddress;
      else if (relay->IsConnectedRecently(ep, true))
        code = eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected;
    }
  }
  if (code == eSSU2PeerTestCodeAccept) {
    // Mirrors Alice's session: the same ID derived from the nonce, in the other of the two places.
    auto session = std::make_shared<SSU2PeerTestSession>(m_Server, 0, NonceConnID(nonce));
    session->SetRemoteEndpoint(ep);
    if (m_Server.AddSession(session)) session->SendPeerTest(5, signedData.data(), signedData.size(), aliceAddress, false);
  }
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  // A refusal carries the signed data as well, since Bob and Alice both look up the test by its
  // nonce.
  size_t size = i2p::transport::CreatePeerTestBlock(payload, room, 3, code, nullptr, signedData.data(),
                                                    signedData.size());
  if (!size) return;
  size += CreatePaddingBlock(payload + size, room - size);
  SendBlocks(payload, size, 0, true);
}

// ---------------------------------------------------------------- Alice: message 4

void SSU2Session::HandlePeerTest4(uint8_t code, const uint8_t* charlieHashBytes, const uint8_t* data, size_t len) {
  auto relay = m_Server.GetRelayHost();
  auto bob = GetRemoteIdentity();
  if (!relay || !bob) return;
  const uint32_t nonce = bufbe32toh(data + 1);
  // Gives null both for an unknown nonce and for a session of another type.
  auto session = std::dynamic_pointer_cast<SSU2PeerTestSession>(relay->GetRequestedPeerTest(nonce));
  if (!session) {
    LogPrint(eLogDebug, "SSU2: Unknown peer test 4 nonce ", nonce);
    return;
  }
  const i2p::data::IdentHash charlieHash(charlieHashBytes);
  if (code != eSSU2PeerTestCodeAccept) {
    // The range of the code tells who refused: from the first Charlie code upwards it was Charlie,
    // below that Bob.
    const auto& from = code >= SSU2_FIRST_CHARLIE_CODE ? charlieHash : bob->GetIdentHash();
    LogPrint(eLogInfo, "SSU2: Peer test 4 error code ", static_cast<int>(code), " from ",
             i2p::data::GetIdentHashAbbreviation(from));
    // A refused test proves nothing, so the status falls back to unknown, but an earlier finding
    // of firewalled is kept.
    if (GetTestingState() && GetRouterStatus() != SSU2_ROUTER_STATUS_FIREWALLED)
      SetRouterStatus(SSU2_ROUTER_STATUS_UNKNOWN);
    session->Done();
    return;
  }
  // Has to precede the GetTestingState check below, which otherwise would skip the verdict for a
  // router whose status is still unknown.
  if (GetRouterStatus() == SSU2_ROUTER_STATUS_UNKNOWN) SetTestingState(true);
  auto charlie = m_Server.FindRouter(charlieHash);
  if (!charlie || len < SSU2_PEER_TEST_DATA_HEADER_SIZE) {
    LogPrint(eLogWarning, "SSU2: Peer test 4 router not found");
    session->Done();
    return;
  }
  const size_t signedLen = SSU2_PEER_TEST_DATA_HEADER_SIZE + data[9];
  if (len < signedLen + charlie->GetIdentity()->GetSignatureLen()) {
    // Adds the 35 bytes before the data so that the log shows the length of the whole block.
    LogPrint(eLogWarning, "Malformed PeerTest 4 len=", len + SSU2_PEER_TEST_HASHED_DATA_OFFSET);
    session->Done();
    return;
  }
  SignedData s;
  // Has to match what Charlie signed: Bob's hash, then Alice's, which here is our own.
  FillPeerTestSignedData(s, bob->GetIdentHash(), &m_Server.GetIdentHash(), data, signedLen);
  if (!s.Verify(charlie->GetIdentity(), data + signedLen)) {
    LogPrint(eLogWarning, "SSU2: Peer test 4 signature verification failed");
    session->Done();
    return;
  }
  session->SetRemoteIdentity(charlie->GetIdentity());
  const bool v4 = m_Address ? m_Address->IsV4() : m_RemoteEndpoint.address().is_v4();
  auto addr = charlie->GetSSU2Address(v4);
  if (!addr || !addr->IsPeerTesting()) {
    LogPrint(eLogWarning, "SSU2: Peer test 4 address not found or not supported");
    session->Done();
    return;
  }
  const uint8_t received = session->GetMsgNumReceived();
  // The order of arrival is the result of the test. If message 5 has not come by now, Charlie's
  // direct packet did not reach us and we look firewalled; if it has, we can be reached from
  // outside.
  if (received < 5) {
    session->SetAddress(addr);
    if (GetTestingState()) {
      if (!addr->host.is_unspecified() && addr->port) {
        session->SetRemoteEndpoint(Endpoint(addr->host, static_cast<uint16_t>(addr->port)));
        session->SendPeerTest(6, data, len, addr, true);
      }
      // The test ends whether or not message 6 could be sent; Charlie may have published no host
      // or port.
      SetTestingState(false);
      // With a full cone NAT a missing message 5 is not held against us, and the status becomes
      // OK.
      if (m_Server.GetRouterError(v4) == SSU2_ERROR_FULL_CONE_NAT)
        SetRouterStatus(SSU2_ROUTER_STATUS_OK);
      else if (GetRouterStatus() != SSU2_ROUTER_STATUS_FIREWALLED) {
        SetRouterStatus(SSU2_ROUTER_STATUS_FIREWALLED);
        // Only a change to firewalled gets here: the session remembers that it caused the change,
        // and the search for introducers is brought forward. A router already firewalled keeps its
        // status and timer.
        session->SetStatusChanged();
        relay->RescheduleIntroducersUpdateTimer(v4);
      }
    }
  } else if (received == 5) {
    // Message 5 from a Charlie we had recent contact with may have used a path already open, so it
    // does not count as proof; message 6 is sent all the same.
    if (!session->IsConnectedRecently()) SetRouterStatus(SSU2_ROUTER_STATUS_OK);
    session->SendPeerTest(6, data, len, addr, false);
  } else
    LogPrint(eLogWarning, "SSU2: PeerTest 4 received, but msg ", static_cast<int>(received), " already received");
  LogPrint(eLogDebug, "SSU2: Peer test 4 received from ", i2p::data::GetIdentHashAbbreviation(bob->GetIdentHash()),
           " with information about ", i2p::data::GetIdentHashAbbreviation(charlieHash));
}

}  // namespace transport
}  // namespace i2p
