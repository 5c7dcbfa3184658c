/*
 * Plays the far router of an NTCP2 data phase over loopback TCP, with a real session on the other
 * end. DataPair owns both ends: Start connects the raw peer, accepts that connection into the
 * session and starts the data phase with the same fixed keys. The raw peer keeps a length mask and
 * a sequence number for each direction, and these must advance in step with the session's, so
 * frames have to be sent in the order they are made.
 */
#include "NTCP2DataPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/ip/tcp.hpp>

#include "base/ByteOrder.h"
#include "crypto/ChaCha20Poly1305.h"

namespace ntcp2data {

using i2p::transport::NTCP2DataPhaseKeys;
using i2p::transport::NTCP2Session;

std::shared_ptr<const i2p::data::RouterInfo> DataHost::AddRouterInfo(const uint8_t* buf, size_t len) {
  {
    // Held only for the push, so the base helper below runs without this lock.
    std::lock_guard<std::mutex> l(mutex);
    recordLengths.push_back(len);
  }
  return TestHost::AddRouterInfo(buf, len);
}

void DataHost::UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo>) {
  std::lock_guard<std::mutex> l(mutex);
  peerUpdates++;
}

NTCP2DataPhaseKeys TestKeys() {
  NTCP2DataPhaseKeys k;
  // Each key gets its own pattern, so mixing up directions shows as a wrong length or a failed
  // tag. No value wraps: the last bytes are 0x20, 0x9F, 0x7D and 0x25.
  for (int i = 0; i < 32; i++) {
    k.kab[i] = uint8_t(i + 1);
    k.kba[i] = uint8_t(0x80 + i);
    k.sipab[i] = uint8_t(0x20 + 3 * i);
    k.sipba[i] = uint8_t(0xC0 - 5 * i);
  }
  return k;
}

Bytes MakeBlock(uint8_t type, const Bytes& data) {
  Bytes b(3 + data.size());
  b[0] = type;
  htobe16buf(b.data() + 1, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(b.data() + 3, data.data(), data.size());
  return b;
}

// Walks blocks of one type byte, a big-endian 16-bit size and the data. The bytes 05 00 02 AA BB
// give one block of type 5 and move off from 0 to 5, the end. One or two leftover bytes, or a size
// past the end, fail the whole payload; an empty payload gives an empty list.
std::optional<std::vector<Block> > ParseBlocks(const Bytes& payload) {
  std::vector<Block> blocks;
  size_t off = 0;
  while (off < payload.size()) {
    if (off + 3 > payload.size()) return std::nullopt;
    size_t size = bufbe16toh(payload.data() + off + 1);
    if (off + 3 + size > payload.size()) return std::nullopt;
    blocks.push_back({payload[off], Bytes(payload.begin() + off + 3, payload.begin() + off + 3 + size)});
    off += 3 + size;
  }
  return blocks;
}

RawPeer::RawPeer(const NTCP2DataPhaseKeys& keys) : m_Keys(keys) {
  m_SendMask.SetKey(m_Keys.sipab);
  m_ReceiveMask.SetKey(m_Keys.sipba);
  // The mask's starting IV is bytes 16 to 23 of the same key material.
  std::memcpy(m_SendIV, m_Keys.sipab + 16, 8);
  std::memcpy(m_ReceiveIV, m_Keys.sipba + 16, 8);
}

RawPeer::~RawPeer() {
  if (m_Fd >= 0) close(m_Fd);
}

bool RawPeer::Connect(uint16_t port, int receiveBuffer) {
  m_Fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because TCP settles its window scaling while connecting.
  if (m_Fd >= 0 && receiveBuffer > 0) setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return m_Fd >= 0 && connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

bool RawPeer::WriteAll(const uint8_t* buf, size_t n) {
  while (n > 0) {
    // A send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t w = send(m_Fd, buf, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    buf += w;
    n -= size_t(w);
  }
  return true;
}

bool RawPeer::ReadExact(uint8_t* buf, size_t n, int timeoutMs) {
  while (n > 0) {
    pollfd p{m_Fd, POLLIN, 0};
    // The time-out starts anew for each piece received, so a slow sender can stretch the total
    // beyond timeoutMs.
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t r = recv(m_Fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= size_t(r);
  }
  return true;
}

bool RawPeer::SendLength(uint16_t length) {
  // Uses up one mask step but no sequence number. The first two IV bytes form a little-endian
  // mask: 34 12 is 0x1234, so length 0x0010 goes out as 0x1224.
  m_SendMask.Next(m_SendIV);
  uint8_t b[2];
  htobe16buf(b, length ^ uint16_t(m_SendIV[0] | (m_SendIV[1] << 8)));
  return WriteAll(b, 2);
}

Bytes RawPeer::MakeFrame(const Bytes& payload, bool corrupt) {
  Bytes frame(2 + payload.size() + 16);
  // Making a frame advances the mask and the nonce even if the frame is never sent. A 10-byte
  // payload gives length 26 and a 28-byte frame.
  m_SendMask.Next(m_SendIV);
  uint16_t len = static_cast<uint16_t>(payload.size() + 16);
  htobe16buf(frame.data(), len ^ uint16_t(m_SendIV[0] | (m_SendIV[1] << 8)));
  uint8_t nonce[12];
  NTCP2Session::CreateNonce(m_SendSeqn++, nonce);
  i2p::crypto::AEADChaCha20Poly1305(payload.data(), payload.size(), nullptr, 0, m_Keys.kab, nonce, frame.data() + 2,
                                    frame.size() - 2, true);
  if (corrupt) frame.back() ^= 1;
  return frame;
}

bool RawPeer::SendBytes(const Bytes& bytes) { return WriteAll(bytes.data(), bytes.size()); }

bool RawPeer::SendFrame(const Bytes& payload, bool corrupt) { return SendBytes(MakeFrame(payload, corrupt)); }

std::optional<Bytes> RawPeer::ReadFrame(int timeoutMs, uint16_t* length) {
  uint8_t b[2];
  if (!ReadExact(b, 2, timeoutMs)) return std::nullopt;
  m_ReceiveMask.Next(m_ReceiveIV);
  uint16_t len = bufbe16toh(b) ^ uint16_t(m_ReceiveIV[0] | (m_ReceiveIV[1] << 8));
  if (length) *length = len;
  // Anything shorter than the 16-byte tag cannot be a frame; the caller still gets the length.
  // Exactly 16 yields an empty payload, which is not the empty optional.
  if (len < 16) return std::nullopt;
  Bytes frame(len);
  if (!ReadExact(frame.data(), len, timeoutMs)) return std::nullopt;
  uint8_t nonce[12];
  NTCP2Session::CreateNonce(m_ReceiveSeqn++, nonce);
  Bytes payload(len - 16);
  if (!i2p::crypto::AEADChaCha20Poly1305(frame.data(), len - 16, nullptr, 0, m_Keys.kba, nonce, payload.data(),
                                         payload.size(), false))
    return std::nullopt;
  return payload;
}

bool RawPeer::ClosedWithin(int timeoutMs) {
  uint8_t b[256];
  for (;;) {
    pollfd p{m_Fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    // Pending data is read and dropped, since the close only shows after it. A reset counts as
    // closed too.
    ssize_t r = recv(m_Fd, b, sizeof(b), 0);
    if (r <= 0) return true;
  }
}

DataPair::DataPair() : host(std::make_unique<DataHost>(nullptr, 2)), peer(TestKeys()) {
  session = std::make_shared<DataSession>(*host);
}

DataPair::~DataPair() {
  if (session) {
    // The session is ended and its removal awaited before the reference is dropped and the host
    // stopped.
    session->Done();
    Ended();
  }
  session = nullptr;
  host->Stop();
}

bool DataPair::Start(int socketBuffers) {
  using boost::asio::ip::tcp;
  // Port 0 lets the system pick a free one. The listening socket completes the peer's connect from
  // its backlog, so one thread can connect first and accept afterwards.
  tcp::acceptor acceptor(host->GetService(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  if (!peer.Connect(acceptor.local_endpoint().port(), socketBuffers)) return false;
  boost::system::error_code ec;
  acceptor.accept(session->GetSocket(), ec);
  if (ec) return false;
  if (socketBuffers > 0) session->GetSocket().set_option(tcp::socket::send_buffer_size(socketBuffers), ec);
  if (ec) return false;
  session->StartDataPhase(TestKeys(), false);
  return true;
}

bool DataPair::Ended() {
  return host->WaitFor([&] { return host->removed > 0; });
}

}  // namespace ntcp2data
