// Validating a new address of the peer: a packet that authenticates and
// carries a new number from another public endpoint gets a PathChallenge
// there; the session moves only when the matching PathResponse comes back,
// and a challenge still open at the next clean-up ends the session. Until
// then packets keep going to the old endpoint.

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "crypto/Random.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_PATH_CHALLENGE_SIZE = 8;

}  // namespace

void SSU2Session::ValidatePath(const Endpoint& from) {
  if (from == m_RemoteEndpoint || m_Server.IsInReservedRange(from.address())) return;
  if (m_PathChallenge && m_PathChallenge->second == from) return;  // asked already
  LogPrint(eLogInfo, "SSU2: Remote endpoint update ", m_RemoteEndpoint, "->", from);
  SendPathChallenge(from);
}

void SSU2Session::SendPathChallenge(const Endpoint& to) {
  // the new path may carry less
  AdjustMaxPayloadSize(SSU2_PATH_CHALLENGE_MTU);
  m_WindowSize = SSU2_MIN_WINDOW_SIZE;
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  size_t size = CreateDateTimeBlock(payload, room);
  size += CreateAddressBlock(payload + size, room - size, to);
  if (size + SSU2_BLOCK_HEADER_SIZE + SSU2_PATH_CHALLENGE_SIZE > room) return;
  uint8_t* block = payload + size;
  block[0] = eSSU2BlkPathChallenge;
  htobe16buf(block + 1, SSU2_PATH_CHALLENGE_SIZE);
  i2p::crypto::RandBytes(block + SSU2_BLOCK_HEADER_SIZE, SSU2_PATH_CHALLENGE_SIZE);
  m_PathChallenge = std::make_unique<std::pair<uint64_t, Endpoint> >(buf64toh(block + SSU2_BLOCK_HEADER_SIZE), to);
  size += SSU2_BLOCK_HEADER_SIZE + SSU2_PATH_CHALLENGE_SIZE;
  size += CreateAckBlock(payload + size, room - size);
  size += CreatePaddingBlock(payload + size, room - size);
  // this one packet goes to the new endpoint
  const Endpoint current = m_RemoteEndpoint;
  m_RemoteEndpoint = to;
  SendData(payload, size);
  m_RemoteEndpoint = current;
}

void SSU2Session::SendPathResponse(const uint8_t* data, size_t len) {
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  size_t size = CreateDateTimeBlock(payload, room);
  size += CreateAddressBlock(payload + size, room - size, m_RemoteEndpoint);
  if (size + SSU2_BLOCK_HEADER_SIZE + len > room) {
    LogPrint(eLogWarning, "SSU2: Incorrect data size for path response ", len);
    return;
  }
  payload[size] = eSSU2BlkPathResponse;
  htobe16buf(payload + size + 1, static_cast<uint16_t>(len));
  std::memcpy(payload + size + SSU2_BLOCK_HEADER_SIZE, data, len);
  size += SSU2_BLOCK_HEADER_SIZE + len;
  size += CreateAckBlock(payload + size, room - size);
  size += CreatePaddingBlock(payload + size, room - size);
  SendData(payload, size);
}

void SSU2Session::HandlePathResponse(const uint8_t* buf, size_t len) {
  if (len < SSU2_PATH_CHALLENGE_SIZE || !m_PathChallenge || buf64toh(buf) != m_PathChallenge->first) return;
  m_RemoteEndpoint = m_PathChallenge->second;
  m_PathChallenge.reset();
}

}  // namespace transport
}  // namespace i2p
