/*
 * Carries a session from a connected socket to encrypted traffic. Alice enters at ClientLogin and
 * sends SessionRequest, reads SessionCreated and sends SessionConfirmed; Bob enters at ServerLogin
 * and mirrors this, then checks Alice's router record. The steps share the establisher's buffer,
 * so a message is overwritten only after its write or processing has ended. Both sides then derive
 * keys, call Established, which frees the establisher, and start receiving. A failure on the
 * "NTCP2" loop calls Terminate directly, while one on the "NTCP2e" loop goes through
 * PostTerminate.
 */
#include "transport/NTCP2Session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/MLKEM.h"
#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"
#include "transport/NTCP2Blocks.h"

namespace i2p {
namespace transport {

namespace {


std::string Describe(const boost::asio::ip::tcp::endpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

}  // namespace

// ---------------------------------------------------------------- length mask

bool NTCP2LengthMask::SetKey(const uint8_t* key) {
  m_Hash.SetKey(key);
  m_IsSet = true;
  return true;
}

// Input and output are the same 8 bytes, so each mask is the input of the next one. Both ends must
// advance once per frame and in the same order, or their frame lengths stop matching.
bool NTCP2LengthMask::Next(uint8_t* iv) const {
  if (!m_IsSet) return false;
  m_Hash.Hash(iv, 8, iv);
  return true;
}

// ---------------------------------------------------------------- construction

NTCP2Session::NTCP2Session(NTCP2SessionHost& server, std::shared_ptr<const i2p::data::RouterInfo> in_RemoteRouter,
                           std::shared_ptr<const i2p::data::RouterInfo::Address> addr)
    : TransportSession(in_RemoteRouter, NTCP2_ESTABLISH_TIMEOUT),
      m_Server(server),
      m_Socket(server.GetService()),
      m_Establisher(new NTCP2Establisher(server.GetLocalRouter())) {
  // An incoming session stops here: its endpoint is set from outside, and the peer's identity is
  // known only after SessionConfirmed.
  if (!in_RemoteRouter) return;
  m_Establisher->SetRemoteIdentHash(in_RemoteRouter->GetIdentHash());
  if (!addr) {
    LogPrint(eLogWarning, "NTCP2: Missing NTCP2 address");
    return;
  }
  m_Establisher->SetRemoteStaticKey(addr->s);
  m_Establisher->SetIV(addr->i);
  m_RemoteEndpoint = boost::asio::ip::tcp::endpoint(addr->host, addr->port);
  // The address's version counts only if we run above 2 ourselves. With our version at 2 and an
  // address offering 4, the establisher is left as it was created.
  if (server.GetVersion() > 2) {
    m_Establisher->SetVersion(addr->v);
    if (addr->v > 2 && in_RemoteRouter->GetVersion() > 968) m_Establisher->SetExtendedPadding(true);
  }
}

// A plain memset on an object about to die may be optimised away; OPENSSL_cleanse isn't.
NTCP2Session::~NTCP2Session() { OPENSSL_cleanse(&m_Keys, sizeof(m_Keys)); }

uint8_t NTCP2Session::GetTransportType() const {
  auto address = m_RemoteEndpoint.address();
  if (address.is_v4()) return i2p::data::RouterInfo::eNTCP2V4;
  // Mesh addresses are IPv6 too, so they have to be picked out before the general IPv6 answer.
  if (i2p::util::net::IsYggdrasilAddress(address)) return i2p::data::RouterInfo::eNTCP2V6Mesh;
  return i2p::data::RouterInfo::eNTCP2V6;
}

// ---------------------------------------------------------------- ending

void NTCP2Session::Terminate() {
  // The exchange lets just the first caller through. Several paths can end one session, and
  // closing the socket below brings aborted handlers back here through SocketIOFailed.
  if (m_IsTerminated.exchange(true)) return;
  m_IsEstablished = false;
  ErrorCode ec;
  // An error is only logged, because the socket may never have been connected or the peer may have
  // gone already; the close must follow either way.
  m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  if (ec) LogPrint(eLogDebug, "NTCP2: Couldn't shutdown socket: ", ec.message());
  m_Socket.close(ec);
  // Holds the session alive while the server removes its own reference to it.
  auto self = shared_from_this();
  if (!m_IsRefused) m_Server.PeerDisconnected(self);
  m_Server.RemoveNTCP2Session(self);
  {
    // The lock covers only the splice, which relinks the list nodes without copying; the messages
    // are dropped after it is released.
    std::lock_guard<std::mutex> l(m_IntermediateQueueMutex);
    m_SendQueue.splice(m_SendQueue.end(), m_IntermediateQueue);
  }
  for (auto& msg : m_SendQueue)
    if (msg) msg->Drop();
  m_SendQueue.clear();
  SetSendQueueSize(0);
  m_ControlFrames.clear();
  auto ident = GetRemoteIdentity();
  if (ident)
    LogPrint(eLogDebug, "NTCP2: Session with ", m_RemoteEndpoint, " (",
             i2p::data::GetIdentHashAbbreviation(ident->GetIdentHash()), ") terminated");
  else
    LogPrint(eLogDebug, "NTCP2: Session with ", m_RemoteEndpoint, " terminated");
}

void NTCP2Session::TerminateRefused() {
  // Has to come before Terminate, which reads the flag to decide whether to report a
  // disconnection.
  m_IsRefused = true;
  Terminate();
}

void NTCP2Session::PostTerminate() {
  // The socket and the server's tables belong to the "NTCP2" loop, so steps on the other loop end
  // a session this way. The post never runs inline: the caller finishes first, and the captured
  // reference keeps the session alive until then.
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()]() { s->Terminate(); });
}

void NTCP2Session::Done() { PostTerminate(); }

// Closes the socket and nothing more. A pending handshake read or write then completes as aborted,
// and its handler does the full termination.
void NTCP2Session::Close() {
  ErrorCode ec;
  m_Socket.close(ec);
}

void NTCP2Session::TerminateByTimeout() { SendTerminationAndTerminate(eNTCP2IdleTimeout); }

// Needs the data-phase keys in place, since the reason travels in an encrypted frame. Ending is
// posted, so the frame is handed over before the socket closes.
void NTCP2Session::SendTerminationAndTerminate(NTCP2TerminationReason reason) {
  SendTermination(reason);
  PostTerminate();
}

// A refused SessionRequest gets no answer and no early close either: the
// connection stays until some more bytes arrive, as it would for a router
// still waiting for the rest of a message.
void NTCP2Session::ReadSomethingAndTerminate() {
  // Gives 0 to 286 bytes: a draw of 600 leaves 600 % 287 = 26 to wait for, while 574 leaves 0 and
  // ends the session at once. The completion handler ignores its error, as every outcome ends in
  // Terminate.
  size_t n = m_Server.GetRng()() % NTCP2_MAX_PROBING_READ;
  if (n > 0 && m_Establisher) {
    boost::asio::async_read(m_Socket, boost::asio::buffer(m_Establisher->GetBuffer(), n),
                            boost::asio::transfer_all(),
                            [s = shared_from_this()](const ErrorCode&, std::size_t) { s->Terminate(); });
  } else
    PostTerminate();
}

// Each handshake message is one whole read or write; the step that follows
// gets the outcome on the "NTCP2" loop.
void NTCP2Session::ReadHandshake(uint8_t* buf, size_t len, HandshakeStep next) {
  // With transfer_all, success means exactly len bytes, so a short read arrives as an error. The
  // buffer belongs to the establisher, which the captured session reference keeps alive until the
  // step has run.
  boost::asio::async_read(m_Socket, boost::asio::buffer(buf, len), boost::asio::transfer_all(),
                          [s = shared_from_this(), next](const ErrorCode& ec, std::size_t n) { ((*s).*next)(ec, n); });
}

void NTCP2Session::WriteHandshake(const uint8_t* buf, size_t len, HandshakeStep next) {
  boost::asio::async_write(m_Socket, boost::asio::buffer(buf, len), boost::asio::transfer_all(),
                           [s = shared_from_this(), next](const ErrorCode& ec, std::size_t n) { ((*s).*next)(ec, n); });
}

// An aborted operation is our own close and not worth a warning.
bool NTCP2Session::SocketIOFailed(const ErrorCode& ecode, const char* what) {
  if (!ecode) return false;
  if (ecode != boost::asio::error::operation_aborted) LogPrint(eLogWarning, what, ecode.message());
  Terminate();
  return true;
}

// ---------------------------------------------------------------- Alice

void NTCP2Session::ClientLogin() {
  // The two low bits are zero for one draw in four: 12 falls back to version 2, 13 keeps ML-KEM.
  // This must precede the key and the first message, which depend on the version, and it runs here
  // because the generator belongs to this loop.
  if (m_Establisher->IsMLKEM() && (m_Server.GetRng()() & 0x03) == 0) m_Establisher->SetVersion(2);
  m_Establisher->CreateEphemeralKey();
  boost::asio::post(m_Server.GetEstablisherService(), [s = shared_from_this()]() { s->SendSessionRequest(); });
}

void NTCP2Session::SendSessionRequest() {
  if (!m_Establisher->CreateSessionRequestMessage(m_Server.GetEstablisherRng())) {
    LogPrint(eLogWarning, "NTCP2: Send SessionRequest KDF failed");
    PostTerminate();
    return;
  }
  // Holds the send time for now; HandleSessionCreatedReceived replaces it with the elapsed time.
  // Sent at 5000 and answered at 5085, it ends as 85 ms. It is set before the write so that an
  // answer can't find it missing.
  SetHandshakeInterval(i2p::util::GetMillisecondsSinceEpoch());
  WriteHandshake(m_Establisher->GetBuffer(), m_Establisher->GetBufferLen(), &NTCP2Session::HandleSessionRequestSent);
}

void NTCP2Session::HandleSessionRequestSent(const ErrorCode& ecode, std::size_t) {
  if (SocketIOFailed(ecode, "NTCP2: Couldn't send SessionRequest message: ")) return;
  size_t len = 64;
  // With ML-KEM the answer also carries a ciphertext and 16 more bytes. For ML-KEM-768, whose
  // ciphertext is 1088 bytes, the read is 64 + 1088 + 16 = 1168.
  if (m_Establisher->IsMLKEM()) len += i2p::crypto::GetMLKEMCipherTextLen(m_Establisher->GetCryptoType()) + 16;
  ReadHandshake(m_Establisher->GetBuffer(), len, &NTCP2Session::HandleSessionCreatedReceived);
}

void NTCP2Session::HandleSessionCreatedReceived(const ErrorCode& ecode, std::size_t bytes_transferred) {
  if (SocketIOFailed(ecode, "NTCP2: SessionCreated read error: ")) return;
  SetHandshakeInterval(static_cast<int64_t>(i2p::util::GetMillisecondsSinceEpoch()) - GetHandshakeInterval());
  boost::asio::post(m_Server.GetEstablisherService(),
                    [s = shared_from_this(), bytes_transferred]() { s->ProcessSessionCreated(bytes_transferred); });
}

void NTCP2Session::ProcessSessionCreated(size_t len) {
  LogPrint(eLogDebug, "NTCP2: SessionCreated received ", len);
  uint16_t paddingLen = 0;
  // An answer that can't be processed counts against the router as well as the session: it is
  // marked unreachable before the session ends.
  if (!m_Establisher->ProcessSessionCreatedMessage(paddingLen)) {
    auto ident = GetRemoteIdentity();
    if (ident) m_Server.SetRouterUnreachable(ident->GetIdentHash());
    PostTerminate();
    return;
  }
  if (paddingLen == 0) {
    SendSessionConfirmed();
    return;
  }
  size_t parsed = m_Establisher->GetBufferLen();
  // Here the buffer length doesn't include the padding yet, unlike in SessionRequest, so the
  // padding is read behind it. The first bound is the tighter one while parsed is below 80, the
  // second once it is above; together they keep the read inside the buffer.
  if (paddingLen > NTCP2_HANDSHAKE_BUFFER_SIZE - 80 || parsed + paddingLen > NTCP2_HANDSHAKE_BUFFER_SIZE) {
    LogPrint(eLogWarning, "NTCP2: SessionCreated padding length ", paddingLen, " is too long");
    PostTerminate();
    return;
  }
  ReadHandshake(m_Establisher->GetBuffer() + parsed, paddingLen, &NTCP2Session::HandleSessionCreatedPaddingReceived);
}

void NTCP2Session::HandleSessionCreatedPaddingReceived(const ErrorCode& ecode, std::size_t bytes_transferred) {
  if (SocketIOFailed(ecode, "NTCP2: SessionCreated padding read error: ")) return;
  boost::asio::post(m_Server.GetEstablisherService(), [s = shared_from_this(), bytes_transferred]() {
    auto* e = s->m_Establisher.get();
    // The padding starts at the old buffer length, so it must be applied before that length is
    // raised.
    e->ApplyPadding(e->GetBuffer() + e->GetBufferLen(), bytes_transferred);
    e->SetBufferLen(e->GetBufferLen() + bytes_transferred);
    s->SendSessionConfirmed();
  });
}

void NTCP2Session::SendSessionConfirmed() {
  // The two parts are built in order and leave in a single write, from a buffer separate from the
  // one used by the earlier messages.
  if (!m_Establisher->CreateSessionConfirmedMessagePart1()) {
    PostTerminate();
    return;
  }
  if (!m_Establisher->CreateSessionConfirmedMessagePart2()) {
    LogPrint(eLogWarning, "NTCP2: Send SessionConfirmed Part2 KDF failed");
    PostTerminate();
    return;
  }
  WriteHandshake(m_Establisher->GetSessionConfirmedBuffer(), m_Establisher->GetSessionConfirmedLen(),
                 &NTCP2Session::HandleSessionConfirmedSent);
}

void NTCP2Session::HandleSessionConfirmedSent(const ErrorCode& ecode, std::size_t) {
  if (SocketIOFailed(ecode, "NTCP2: Couldn't send SessionConfirmed message: ")) return;
  LogPrint(eLogDebug, "NTCP2: SessionConfirmed sent");
  // Ended while the write was completing (a duplicate incoming session
  // replaced this one): see Established.
  if (m_IsTerminated) return;
  // Reads the chaining key and hash out of the establisher, so it has to run before Established
  // frees it.
  KeyDerivationFunctionDataPhase();
  if (!UseDataPhaseKeys(true)) {
    Terminate();
    return;
  }
  Established();
  ReceiveLength();
}

// ---------------------------------------------------------------- Bob

void NTCP2Session::ServerLogin(int version) {
  if (m_Establisher) m_Establisher->SetVersion(version);
  // A short limit applies until Established sets the longer one, and it is counted from now
  // because the activity time is set with it.
  SetTerminationTimeout(NTCP2_ESTABLISH_TIMEOUT);
  SetLastActivityTimestamp(i2p::util::GetSecondsSinceEpoch());
  ReadHandshake(m_Establisher->GetBuffer(), 64, &NTCP2Session::HandleSessionRequestReceived);
}

void NTCP2Session::HandleSessionRequestReceived(const ErrorCode& ecode, std::size_t bytes_transferred) {
  if (SocketIOFailed(ecode, "NTCP2: SessionRequest read error: ")) return;
  // Waiting for the first 64 bytes means that a connection which sends nothing costs no key
  // generation.
  m_Establisher->CreateEphemeralKey();
  boost::asio::post(m_Server.GetEstablisherService(), [s = shared_from_this(), bytes_transferred]() {
    s->ProcessSessionRequest(bytes_transferred, true);
  });
}

// Runs once for a plain request. For ML-KEM it first sees the 64 bytes with first true, has the
// key part read behind them, and is called again with first false. The len argument is only
// logged.
void NTCP2Session::ProcessSessionRequest(size_t len, bool first) {
  LogPrint(eLogDebug, "NTCP2: SessionRequest ", first ? "received " : "updated ", len);
  uint16_t paddingLen = 0;
  // These start as false again on a second pass, so a skew found on the first is kept in
  // m_ClockSkew, which is only ever set here and not cleared.
  bool clockSkew = false, isMLKEM = false;
  if (!m_Establisher->ProcessSessionRequestMessage(paddingLen, clockSkew, isMLKEM, first)) {
    // The generator belongs to the "NTCP2" thread.
    boost::asio::post(m_Server.GetService(), [s = shared_from_this()]() { s->ReadSomethingAndTerminate(); });
    return;
  }
  // Alice learns our time from SessionCreated, which we close behind. It
  // only decrypts at her end once the padding she sent is in our hash too,
  // so the padding is still read.
  if (clockSkew) m_ClockSkew = true;
  if (isMLKEM) {
    // For ML-KEM-768, whose public key is 1184 bytes, this reads 1200 bytes into offsets 64 to
    // 1263.
    size_t keyLen = i2p::crypto::GetMLKEMPublicKeyLen(m_Establisher->GetCryptoType()) + 16;
    ReadHandshake(m_Establisher->GetBuffer() + 64, keyLen, &NTCP2Session::HandleSessionRequestMLKEMReceived);
    return;
  }
  if (paddingLen > 0) {
    // Because the padding is already counted, checking end alone bounds the read, and the padding
    // starts at end - paddingLen. With end 84 and 20 bytes of padding, it is read at offset 64.
    size_t end = m_Establisher->GetBufferLen();  // counts the padding announced
    if (end > NTCP2_HANDSHAKE_BUFFER_SIZE) {
      LogPrint(eLogWarning, "NTCP2: SessionRequest padding length ", paddingLen, " is too long");
      PostTerminate();
      return;
    }
    ReadHandshake(m_Establisher->GetBuffer() + end - paddingLen, paddingLen,
                  &NTCP2Session::HandleSessionRequestPaddingReceived);
    return;
  }
  SendSessionCreated();
}

void NTCP2Session::HandleSessionRequestMLKEMReceived(const ErrorCode& ecode, std::size_t bytes_transferred) {
  if (SocketIOFailed(ecode, "NTCP2: SessionRequest ML-KEM read error: ")) return;
  boost::asio::post(m_Server.GetEstablisherService(), [s = shared_from_this(), bytes_transferred]() {
    s->ProcessSessionRequest(bytes_transferred + 64, false);
  });
}

void NTCP2Session::HandleSessionRequestPaddingReceived(const ErrorCode& ecode, std::size_t bytes_transferred) {
  if (SocketIOFailed(ecode, "NTCP2: SessionRequest padding read error: ")) return;
  boost::asio::post(m_Server.GetEstablisherService(), [s = shared_from_this(), bytes_transferred]() {
    auto* e = s->m_Establisher.get();
    // Finds the padding at the same place the read put it, since a successful read returns the
    // whole paddingLen. The buffer length already covers it and stays as it is.
    e->ApplyPadding(e->GetBuffer() + e->GetBufferLen() - bytes_transferred, bytes_transferred);
    s->SendSessionCreated();
  });
}

void NTCP2Session::SendSessionCreated() {
  if (!m_Establisher->CreateSessionCreatedMessage(m_Server.GetEstablisherRng())) {
    LogPrint(eLogWarning, "NTCP2: Send SessionCreated KDF failed");
    PostTerminate();
    return;
  }
  // Bob's measurement runs from here until SessionConfirmed has arrived.
  SetHandshakeInterval(i2p::util::GetMillisecondsSinceEpoch());
  WriteHandshake(m_Establisher->GetBuffer(), m_Establisher->GetBufferLen(), &NTCP2Session::HandleSessionCreatedSent);
}

void NTCP2Session::HandleSessionCreatedSent(const ErrorCode& ecode, std::size_t) {
  if (SocketIOFailed(ecode, "NTCP2: Couldn't send SessionCreated message: ")) return;
  // The handler runs after the whole message is written, so Alice's answer is out before the
  // connection closes; no SessionConfirmed is awaited.
  if (m_ClockSkew) {
    Terminate();
    return;
  }
  LogPrint(eLogDebug, "NTCP2: SessionCreated sent");
  uint8_t* buf = m_Establisher->AllocateSessionConfirmedBuffer();
  ReadHandshake(buf, m_Establisher->GetSessionConfirmedLen(), &NTCP2Session::HandleSessionConfirmedReceived);
}

void NTCP2Session::HandleSessionConfirmedReceived(const ErrorCode& ecode, std::size_t) {
  if (SocketIOFailed(ecode, "NTCP2: SessionConfirmed read error: ")) return;
  SetHandshakeInterval(static_cast<int64_t>(i2p::util::GetMillisecondsSinceEpoch()) - GetHandshakeInterval());
  boost::asio::post(m_Server.GetEstablisherService(), [s = shared_from_this()]() { s->ProcessSessionConfirmed(); });
}

void NTCP2Session::ProcessSessionConfirmed() {
  LogPrint(eLogDebug, "NTCP2: SessionConfirmed received");
  if (!m_Establisher->ProcessSessionConfirmedMessagePart1()) {
    PostTerminate();
    return;
  }
  // The decrypted part is 16 bytes shorter than the encrypted one. The buffer is shared because
  // the posted admission step still reads the record after this function has returned.
  auto buf = std::make_shared<std::vector<uint8_t> >(m_Establisher->GetM3P2Len() - 16);
  if (!m_Establisher->ProcessSessionConfirmedMessagePart2(buf->data())) {
    PostTerminate();
    return;
  }
  if (buf->empty() || (*buf)[0] != NTCP2_BLOCK_ROUTERINFO) {
    LogPrint(eLogWarning, "NTCP2: Unexpected block ", buf->empty() ? -1 : static_cast<int>((*buf)[0]),
             " in SessionConfirmed");
    PostTerminate();
    return;
  }
  // The size follows the type byte and counts a flag byte plus the record. Size bytes 01 2C give
  // 300: the buffer must hold at least 303 bytes, and the record is 299 bytes from offset 4. A
  // buffer too short to hold a size gives 0 and is turned away below.
  size_t size = buf->size() >= 3 ? bufbe16toh(buf->data() + 1) : 0;
  if (buf->size() < 4 || size + 3 > buf->size() || size > NTCP2_MAX_ROUTERINFO_BLOCK_SIZE || size < 1) {
    LogPrint(eLogError, "NTCP2: Unexpected RouterInfo size ", size, " in SessionConfirmed");
    PostTerminate();
    return;
  }
  boost::asio::post(m_Server.GetService(), [s = shared_from_this(), buf, size]() {
    s->EstablishSessionAfterSessionConfirmed(buf, size);
  });
}

void NTCP2Session::EstablishSessionAfterSessionConfirmed(std::shared_ptr<std::vector<uint8_t> > buf, size_t size) {
  // The session can have ended while this step was waiting in the loop's queue.
  if (m_IsTerminated) return;
  // Keys come before any check of the record, because a refusal below is sent as an encrypted
  // termination frame.
  KeyDerivationFunctionDataPhase();
  if (!UseDataPhaseKeys(false)) {
    Terminate();
    return;
  }

  const uint8_t* record = buf->data() + 4;  // block type, size, flag
  size_t recordLen = size - 1;
  i2p::data::RouterInfo ri(record, recordLen);
  std::string endpoint = Describe(m_RemoteEndpoint);
  // Judges the record by itself before it can reach the network database; the second check needs
  // the copy held there.
  auto verdict = CheckNTCP2RecordAsReceived(ri, i2p::util::GetMillisecondsSinceEpoch(), endpoint);
  if (!verdict.IsAdmitted()) {
    SendTerminationAndTerminate(verdict.reason);
    return;
  }
  LogPrint(eLogDebug, "NTCP2: SessionConfirmed from ", m_RemoteEndpoint, " (",
           i2p::data::GetIdentHashAbbreviation(ri.GetIdentHash()), ")");
  auto held = m_Server.AddRouterInfo(record, recordLen);
  if (!held) {
    LogPrint(eLogError, "NTCP2: Couldn't update RouterInfo from SessionConfirmed in netdb");
    Terminate();
    return;
  }
  // Compares the received record with the held one, and with the address and static key that this
  // connection actually used.
  verdict = CheckNTCP2HeldRecord(ri, *held, m_RemoteEndpoint.address(), m_Establisher->GetRemoteStaticKey(),
                                 m_Server.IsRouterDuplicated(*held));
  // The duplicate mark and the ban are separate from the verdict and applied first, since either
  // refusal below returns. Of those, eTerminate tells the peer a reason and eClose just closes.
  if (verdict.markDuplicated) m_Server.MarkRouterDuplicated(held->GetIdentHash());
  if (verdict.ban) m_Server.AddBan(m_RemoteEndpoint.address());
  if (verdict.verdict == NTCP2Verdict::eTerminate) {
    SendTerminationAndTerminate(verdict.reason);
    return;
  }
  if (verdict.verdict == NTCP2Verdict::eClose) {
    Terminate();
    return;
  }
  // The identity must be set before the session is added, as the table of established sessions is
  // keyed by router.
  SetRemoteIdentity(held->GetRouterIdentity());
  if (!m_Server.AddNTCP2Session(shared_from_this(), true)) {
    Terminate();
    return;
  }
  Established();
  // Has to follow Established, which sets the full timeout. A router rejecting everything gets
  // half: 115 becomes 57 and 124 becomes 62 seconds, with 10 as the floor.
  if (held->GetCongestion() == i2p::data::RouterInfo::eRejectAll)
    SetTerminationTimeout(std::max(GetTerminationTimeout() / 2, NTCP2_ESTABLISH_TIMEOUT));
  ReceiveLength();
}

// ---------------------------------------------------------------- both

void NTCP2Session::KeyDerivationFunctionDataPhase() {
  DeriveNTCP2DataPhaseKeys(m_Establisher->GetCK(), m_Establisher->GetH(), m_Keys);
}

bool NTCP2Session::SetSipKeys(const uint8_t* sendSipKey, const uint8_t* receiveSipKey) {
  if (m_SendMask.SetKey(sendSipKey) && m_ReceiveMask.SetKey(receiveSipKey)) return true;
  LogPrint(eLogError, "NTCP2: Can't set up SipHash");
  return false;
}

// What one side sends with, the other receives with: Alice sends with the ab set and Bob with the
// ba set. A wrong alice value would leave both directions unreadable.
bool NTCP2Session::UseDataPhaseKeys(bool alice) {
  const uint8_t* sendSip = alice ? m_Keys.sipab : m_Keys.sipba;
  const uint8_t* receiveSip = alice ? m_Keys.sipba : m_Keys.sipab;
  // These point into m_Keys rather than copying, so m_Keys must stay unchanged while the session
  // is in use.
  m_SendKey = alice ? m_Keys.kab : m_Keys.kba;
  m_ReceiveKey = alice ? m_Keys.kba : m_Keys.kab;
  if (!SetSipKeys(sendSip, receiveSip)) return false;
  // Bytes 0 to 15 of a SipHash set are the key and 16 to 23 the first IV. The IV is copied because
  // each mask overwrites it in place.
  std::memcpy(m_SendIV, sendSip + 16, 8);
  std::memcpy(m_ReceiveIV, receiveSip + 16, 8);
  return true;
}

// Takes the keys by value into the posted step. It bypasses Established, so the server hears no
// PeerConnected and the timeouts stay as they were.
void NTCP2Session::StartDataPhase(const NTCP2DataPhaseKeys& keys, bool alice) {
  boost::asio::post(m_Server.GetService(), [s = shared_from_this(), keys, alice]() {
    if (s->m_IsTerminated) return;
    s->m_Keys = keys;
    if (!s->UseDataPhaseKeys(alice)) {
      s->Terminate();
      return;
    }
    s->m_Establisher.reset();
    s->m_IsEstablished = true;
    s->SendQueue();
    s->ReceiveLength();
  });
}

void NTCP2Session::Established() {
  // An ended session is never reported connected: its end has been reported
  // already, so the transports would keep it as the router's session for
  // good and every message to that router would go into its closed queue.
  if (m_IsTerminated) return;
  m_IsEstablished = true;
  // The establisher is still needed for this, so it is freed only on the next line. Crypto type 4
  // gives version 2, and type 6 gives version 4.
  SetVersion(static_cast<uint8_t>(m_Establisher->GetCryptoType() - 2));
  m_Establisher.reset();
  auto& rng = m_Server.GetRng();
  // Gives 115 to 124 seconds, so sessions established together don't all expire together.
  SetTerminationTimeout(NTCP2_TERMINATION_TIMEOUT + static_cast<int>(rng() % NTCP2_TERMINATION_TIMEOUT_VARIANCE));
  // The first resend falls 1500 to 2999 seconds from now, which spreads the resends of many
  // sessions.
  m_NextRouterInfoResendTime =
      i2p::util::GetSecondsSinceEpoch() + NTCP2_ROUTERINFO_RESEND_INTERVAL + rng() % NTCP2_ROUTERINFO_RESEND_INTERVAL;
  // Messages that waited through the handshake are started before PeerConnected, whose receiver
  // thus sees a session already marked established and sending.
  SendQueue();
  m_Server.PeerConnected(shared_from_this());
}

}  // namespace transport
}  // namespace i2p
