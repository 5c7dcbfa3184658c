// Datagrams of the SAM bridge: DATAGRAM SEND and RAW SEND on a control
// connection, datagrams to the bridge's UDP port, the sending through a
// session's destination, and the receivers that hand what arrives to the
// session's control connection or to its UDP forward endpoint.
//
// The receivers run where the session's destination runs; what they get is
// copied there and handed to the bridge's thread unless that is where they
// run. Sending (SendDatagramTo) may be called from any thread.

#include <cstring>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "client/AddressBook.h"
#include "client/ClientContext.h"
#include "data/LeaseSet.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMDatagramParser.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"

namespace i2p {
namespace client {

namespace {

// The session type alone picks the kind of datagram. Both the direct path and the callback that
// waits for a lease set end here; any other type is logged and nothing is sent.
void SendThrough(datagram::DatagramDestination& datagrams, SAMSessionType type, const uint8_t* buf, size_t len,
                 const data::IdentHash& to, uint16_t fromPort, uint16_t toPort) {
  switch (type) {
    case eSAMSessionTypeDatagram:
      datagrams.SendDatagramTo(buf, len, to, fromPort, toPort);
      break;
    case eSAMSessionTypeRaw:
      datagrams.SendRawDatagramTo(buf, len, to, fromPort, toPort);
      break;
    default:
      LogPrint(eLogError, "SAM: Unexpected session type ", static_cast<uint32_t>(type), " for datagram send");
  }
}

}  // namespace

// DATAGRAM SEND and RAW SEND

std::optional<size_t> SAMSocket::ProcessDatagramSend(std::string_view params, std::string_view payload) {
  // Counts from the start of the parameters to the end of the payload, which holds only if both
  // are views of one buffer with the parameters first. The value serves the log line alone.
  const size_t available = static_cast<size_t>(payload.data() + payload.size() - params.data());
  LogPrint(eLogDebug, "SAM: Datagram send: ", params, " ", available);
  auto send = ParseDatagramSend(params, payload);
  // With SIZE=100 and 60 bytes after the line, nothing is sent and the empty result tells the
  // caller that the payload is not complete.
  if (!send.complete) {
    LogPrint(eLogWarning, "SAM: Sent datagram size ", send.size, " exceeds buffer ", payload.size());
    return std::nullopt;
  }
  if (auto session = m_Owner.FindSession(GetSessionName()))
    session->SendDatagram(send.destination, reinterpret_cast<const uint8_t*>(payload.data()), send.size, 0, 0);
  else
    LogPrint(eLogError, "SAM: Session is not created from DATAGRAM SEND");
  // This is the length of the payload, not a sign of success: it is returned even if there was no
  // session to send through.
  return send.size;
}

// Resolves the destination text and sends at once when it yields an ident hash, or after a lease
// set request when it yields a blinded key. Failures are only logged; the caller is not told.
void SAMSession::SendDatagram(std::string_view destination, const uint8_t* buf, size_t len, uint16_t fromPort,
                              uint16_t toPort) {
  auto dest = GetLocalDestination();
  auto datagrams = dest ? dest->GetDatagramDestination() : nullptr;
  if (!datagrams) {
    LogPrint(eLogError, "SAM: Missing datagram destination for session ", GetName());
    return;
  }
  auto address = FindRemoteAddress(destination);
  if (!address || !address->IsValid()) {
    LogPrint(eLogError, "SAM: Datagram invalid destination ", destination);
    return;
  }
  const auto type = GetType();
  if (address->IsIdentHash()) {
    SendThrough(*datagrams, type, buf, len, address->identHash, fromPort, toPort);
    return;
  }
  // It goes once the encrypted lease set is known, from where it arrives.
  auto copy = std::make_shared<std::vector<uint8_t> >(buf, buf + len);
  // The callback may run after this call has returned, when buf, which can point into the bridge's
  // UDP receive buffer, already holds another datagram; hence the copy. The type is captured by
  // value, so the session itself is not needed by then. If no lease set is found, the datagram is
  // dropped without a log line.
  dest->RequestDestinationWithEncryptedLeaseSet(
      address->blindedPublicKey, [datagrams, type, copy, fromPort, toPort](std::shared_ptr<data::LeaseSet> ls) {
        if (ls) SendThrough(*datagrams, type, copy->data(), copy->size(), ls->GetIdentHash(), fromPort, toPort);
      });
}

// Receivers

void SAMSocket::RegisterDatagramReceiver(SAMSession& session, uint16_t port) {
  auto dest = session.GetLocalDestination();
  auto datagrams = dest ? dest->GetDatagramDestination() : nullptr;
  if (!datagrams) return;
  // The receivers can be called after the connection or the bridge has gone. They therefore hold
  // the gate, which refuses work once closed, and a weak pointer, which neither keeps the
  // connection alive nor reaches a dead one.
  auto gate = m_Owner.GetGate();
  std::weak_ptr<SAMSocket> weak = weak_from_this();
  if (session.GetType() == eSAMSessionTypeRaw) {
    datagrams->SetRawReceiver(
        [gate, weak](uint16_t, uint16_t, const uint8_t* buf, size_t len) {
          LogPrint(eLogDebug, "SAM: Raw datagram received ", len);
          std::string_view payload(reinterpret_cast<const char*>(buf), len);
          // On the bridge's loop the bytes can be used in place. On another thread the handler
          // runs after this callback has returned, so it gets its own copy; if the gate is closed,
          // that copy is simply dropped.
          if (gate->IsHere()) {
            if (auto self = weak.lock()) self->HandleRawDatagram(payload);
            return;
          }
          gate->Post([weak, copy = std::string(payload)] {
            if (auto self = weak.lock()) self->HandleRawDatagram(copy);
          });
        },
        port);
    return;
  }
  // Read once, at registration: a later change of the session's version would not reach this
  // receiver.
  const bool hashOnly = session.GetDatagramVersion() == 3;
  datagrams->SetReceiver(
      [gate, weak, hashOnly](const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                             size_t len, const util::Mapping*) {
        LogPrint(eLogDebug, "SAM: Datagram received ", len);
        // version 3 names its sender by hash, the others by the whole identity
        auto source = hashOnly ? from.GetIdentHash().ToBase64() : from.ToBase64();
        std::string_view payload(reinterpret_cast<const char*>(buf), len);
        if (gate->IsHere()) {
          if (auto self = weak.lock()) self->HandleDatagram(source, fromPort, toPort, payload);
          return;
        }
        gate->Post([weak, source = std::move(source), fromPort, toPort, copy = std::string(payload)] {
          if (auto self = weak.lock()) self->HandleDatagram(source, fromPort, toPort, copy);
        });
      },
      port);
}

// Runs on the bridge's loop and looks the session up again, since it may have been closed after
// the datagram was queued. A forwarded datagram starts with the sender and a line feed; the ports
// appear only in the line written to the control connection, along with the size.
void SAMSocket::HandleDatagram(const std::string& source, uint16_t fromPort, uint16_t toPort,
                               std::string_view payload) {
  auto session = m_Owner.FindSession(GetSessionName());
  if (!session) return;
  if (session->GetUDPForward()) {
    SendUDP({boost::asio::buffer(source), boost::asio::buffer("\n", 1), boost::asio::buffer(payload)});
    return;
  }
  WriteReceived(DatagramReceivedLine(source, payload.size(), fromPort, toPort), payload,
                "SAM: Received datagram size ");
}

// A raw datagram names no sender, so the forward endpoint gets the bare payload and the control
// connection a line with the size alone.
void SAMSocket::HandleRawDatagram(std::string_view payload) {
  auto session = m_Owner.FindSession(GetSessionName());
  if (!session) return;
  if (session->GetUDPForward()) {
    SendUDP({boost::asio::buffer(payload)});
    return;
  }
  WriteReceived(RawReceivedLine(payload.size()), payload, "SAM: Received raw datagram size ");
}

// Sends the line and the payload in one piece, so that no other write can come between them.
void SAMSocket::WriteReceived(const std::string& line, std::string_view payload, const char* tooLarge) {
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  // Together they must stay below the buffer size: with a buffer of 100 bytes and a line of 60, a
  // payload of 39 passes and one of 40 is dropped. The first test keeps the subtraction from
  // wrapping around when the line alone is too long.
  if (line.size() >= m_StreamBuffer->size() || payload.size() >= m_StreamBuffer->size() - line.size()) {
    LogPrint(eLogWarning, tooLarge, payload.size(), " exceeds buffer");
    return;
  }
  if (m_IsWriting) {
    // another write is in progress: this one waits with a copy of its own
    std::string bytes;
    bytes.reserve(line.size() + payload.size());
    bytes.append(line).append(payload);
    Write(bytes, nullptr);
    return;
  }
  // The stream buffer may be filled only while no write is in progress, as a running write can
  // still be reading from it.
  auto* out = reinterpret_cast<char*>(m_StreamBuffer->data());
  std::memcpy(out, line.data(), line.size());
  std::memcpy(out + line.size(), payload.data(), payload.size());
  Write(std::string_view(out, line.size() + payload.size()), nullptr, true);
}

// Looks up the session and its endpoint itself, so a forward that is no longer there makes this a
// no-op. Exceptions from SendTo stop here and do not reach the destination's receiver that may
// have led to this call.
void SAMSocket::SendUDP(const std::vector<boost::asio::const_buffer>& buffers) {
  auto session = m_Owner.FindSession(GetSessionName());
  auto endpoint = session ? session->GetUDPForward() : nullptr;
  if (!endpoint) return;
  try {
    m_Owner.SendTo(buffers, *endpoint);
  } catch (const std::exception& ex) {
    // that datagram is lost; reception goes on
    LogPrint(eLogError, "SAM: Runtime exception: ", ex.what());
  }
}

// The UDP port

void SAMBridge::HandleReceivedDatagram(const boost::system::error_code& ecode, size_t bytes) {
  if (ecode) {
    // An aborted receive is the one case that does not start the next one.
    if (ecode == boost::asio::error::operation_aborted) return;
    // One refusal of an earlier send to a closed port, say, must not end
    // reception for good.
    LogPrint(eLogError, "SAM: Datagram receive error: ", ecode.message());
    ReceiveDatagram();
    return;
  }
  // The buffer has one byte more than the 32768 a datagram may hold, so even a full one leaves
  // room for this zero. It lies outside the view passed on.
  m_DatagramReceiveBuffer[bytes] = 0;
  HandleUDPDatagram(std::string_view(reinterpret_cast<const char*>(m_DatagramReceiveBuffer), bytes));
  // The next receive starts only after the datagram has been handled, because the buffer and
  // m_SenderEndpoint are reused by it and HandleUDPDatagram reads both.
  ReceiveDatagram();
}

// Takes a datagram from header to session to sending. Each failure is logged and drops the
// datagram; the sender gets no answer over UDP.
void SAMBridge::HandleUDPDatagram(std::string_view bytes) {
  auto d = ParseUDPDatagram(bytes);
  switch (d.result) {
    case SAMUDPDatagram::eInvalid:
      LogPrint(eLogError, "SAM: Invalid datagram");
      return;
    case SAMUDPDatagram::eMissingSessionID:
      LogPrint(eLogError, "SAM: Missing sessionID");
      return;
    case SAMUDPDatagram::eMissingDestination:
      LogPrint(eLogError, "SAM: Missing destination key");
      return;
    case SAMUDPDatagram::eOk:
      break;
  }
  LogPrint(eLogDebug, "SAM: Datagram received ", d.header, " size=", d.payload.size());
  auto session = FindSession(d.sessionID);
  if (!session) {
    LogPrint(eLogError, "SAM: Session ", d.sessionID, " not found");
    return;
  }
  // Only the application that holds the session sends for it.
  const auto& control = session->GetControlAddress();
  // Only the addresses are compared, as the port of a UDP socket is unrelated to that of the TCP
  // control connection. A session without a control address accepts nothing here.
  if (!control || *control != m_SenderEndpoint.address()) {
    LogPrint(eLogError, "SAM: Datagram from ", m_SenderEndpoint.address().to_string(), " for session ", d.sessionID,
             " dropped: not the address of its control connection");
    return;
  }
  if (!d.options.empty())
    LogPrint(eLogInfo, "SAM: Datagram params are FROM_PORT=", d.fromPort, " TO_PORT=", d.toPort);
  // The ports are 0 when the header has no options. Whether this goes out as a raw or an ordinary
  // datagram depends on the session's type, not on anything in the header.
  session->SendDatagram(d.destination, reinterpret_cast<const uint8_t*>(d.payload.data()), d.payload.size(),
                        d.fromPort, d.toPort);
}

}  // namespace client
}  // namespace i2p
