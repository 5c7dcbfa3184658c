/*
 * Carries traffic between TCP sockets and I2P streams for a BOB nickname. On the inbound side an
 * accepted socket first gets an AddressReceiver, which reads a line naming the destination, finds
 * its lease set and then hands the socket to an I2PTunnelConnection along with any bytes that
 * followed the line. On the outbound side each incoming stream is connected to a fixed TCP
 * endpoint, with the peer's identity sent first unless the tunnel is quiet. Accept callbacks hold
 * their tunnel weakly, and accepting starts on the destination's thread. A stopped tunnel does not
 * start again.
 */
#include "protocols/bob/BOBTunnels.h"

#include <cstring>

#include "base/AcceptLoop.h"
#include "base/Log.h"
#include "client/AddressBook.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/Stream.h"
#include "protocols/bob/BOBLine.h"

namespace i2p {
namespace client {

using boost::asio::ip::tcp;

// Inbound tunnel

BOBI2PInboundTunnel::BOBI2PInboundTunnel(const tcp::endpoint& endpoint,
                                         std::shared_ptr<ClientDestination> localDestination)
    : BOBI2PTunnel(std::move(localDestination)),
      m_Acceptor(std::make_shared<tcp::acceptor>(GetService())) {
  // Bound here, so that a port in use fails the command that makes the
  // tunnel; the destination's thread does not know the acceptor yet.
  m_Acceptor->open(endpoint.protocol());
  m_Acceptor->set_option(tcp::acceptor::reuse_address(true));
  m_Acceptor->bind(endpoint);
  // Read back after binding, so that a request for port 0 shows the port the system picked.
  m_LocalEndpoint = m_Acceptor->local_endpoint();
}

// The qualified call names this class's own Stop, since a destructor does not dispatch to an
// override further down.
BOBI2PInboundTunnel::~BOBI2PInboundTunnel() { BOBI2PInboundTunnel::Stop(); }

void BOBI2PInboundTunnel::Start() {
  std::shared_ptr<i2p::util::AcceptLoop> loop;
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    // Start and Stop share the mutex, so a Start that comes after Stop finds the flag set and does
    // not listen.
    if (!m_Acceptor || m_IsStopped) return;
    m_Acceptor->listen(tcp::acceptor::max_listen_connections);
    // Weak, so that the loop does not keep the tunnel alive; a socket accepted after the tunnel is
    // gone is closed in the callback.
    std::weak_ptr<BOBI2PInboundTunnel> weak = std::static_pointer_cast<BOBI2PInboundTunnel>(shared_from_this());
    loop = i2p::util::AcceptLoop::Create(
        std::move(m_Acceptor),
        [weak](tcp::socket accepted) {
          auto socket = std::make_shared<tcp::socket>(std::move(accepted));
          if (auto self = weak.lock()) {
            self->HandleAccept(socket);
          } else {
            boost::system::error_code ignored;
            socket->close(ignored);
          }
        },
        [](const boost::system::error_code& ec) { LogPrint(eLogError, "BOB: Inbound tunnel accept error: ", ec.message()); });
    m_AcceptLoop = loop;
  }
  // The acceptor is used on the destination's thread from here on, and the posted task holds the
  // loop until it has run.
  GetLocalDestination()->Post([loop] { loop->Start(); });
}

void BOBI2PInboundTunnel::Stop() {
  std::shared_ptr<i2p::util::AcceptLoop> loop;
  std::shared_ptr<tcp::acceptor> unstarted;
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    m_IsStopped = true;
    // Both are taken out under the lock and dealt with after it. At a second Stop, such as the
    // destructor's, they are already empty.
    loop.swap(m_AcceptLoop);
    unstarted.swap(m_Acceptor);
  }
  if (unstarted) {
    // never handed to the destination's thread
    boost::system::error_code ignored;
    unstarted->close(ignored);
  }
  StopAcceptLoop(GetLocalDestination(), std::move(loop));
  ClearHandlers();
}

void BOBI2PInboundTunnel::HandleAccept(std::shared_ptr<tcp::socket> socket) {
  auto receiver = std::make_shared<AddressReceiver>(shared_from_this(), std::move(socket));
  // Registered before reading starts, so that ClearHandlers in Stop can reach a client that has
  // not sent its address yet.
  AddHandler(receiver);
  receiver->Handle();
}

BOBI2PInboundTunnel::AddressReceiver::AddressReceiver(std::shared_ptr<I2PService> owner,
                                                      std::shared_ptr<tcp::socket> socket)
    : I2PServiceHandler(std::move(owner)), m_Socket(std::move(socket)) {}

void BOBI2PInboundTunnel::AddressReceiver::Terminate() {
  // Kill tells whether the handler was already finished, so the socket is closed and Done called
  // once, whichever path gets here first.
  if (Kill()) return;
  boost::system::error_code ignored;
  m_Socket->close(ignored);
  Done(shared_from_this());
}

void BOBI2PInboundTunnel::AddressReceiver::ReceiveAddress() {
  m_Socket->async_read_some(
      boost::asio::buffer(m_Buffer.data() + m_BufferOffset, MAX_LINE - m_BufferOffset),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
        self->HandleReceivedAddress(ec, count);
      });
}

void BOBI2PInboundTunnel::AddressReceiver::HandleReceivedAddress(const boost::system::error_code& ec, size_t count) {
  if (ec) {
    if (ec != boost::asio::error::operation_aborted)
      LogPrint(eLogError, "BOB: Inbound tunnel read error: ", ec.message());
    Terminate();
    return;
  }
  m_BufferOffset += count;
  // The offset can reach MAX_LINE, so the buffer needs one byte beyond the MAX_LINE that reads may
  // fill.
  m_Buffer[m_BufferOffset] = 0;
  auto scan = ScanBOBLine(std::string_view(reinterpret_cast<const char*>(m_Buffer.data()), m_BufferOffset), MAX_LINE);
  if (scan.status == BOBLineScan::eTooLong) {
    LogPrint(eLogError, "BOB: Missing inbound address");
    Terminate();
    return;
  }
  // The next read appends behind what is already there, so an address may arrive in several
  // pieces.
  if (scan.status == BOBLineScan::eNeedMore) {
    ReceiveAddress();
    return;
  }
  std::string line(reinterpret_cast<const char*>(m_Buffer.data()), scan.length);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // What came after the line belongs to the stream. For "abc.i2p\r\nGET", 12 bytes, the scan gives
  // length 8 and consumed 9; the name loses its carriage return and 3 bytes remain as data.
  m_Data = m_Buffer.data() + scan.consumed;
  m_DataLength = m_BufferOffset - scan.consumed;

  auto owner = GetOwner();
  auto address = owner ? owner->ResolveName(line) : nullptr;
  if (!address) {
    LogPrint(eLogError, "BOB: Address ", line, " not found");
    Terminate();
    return;
  }
  auto dest = owner->GetLocalDestination();
  if (address->IsIdentHash()) {
    // A lease set the destination already has saves the request. An address with a blinded key
    // skips this and goes straight to the request below.
    if (auto leaseSet = dest->FindLeaseSet(address->identHash)) {
      CreateConnection(leaseSet);
      return;
    }
  }
  auto done = [self = shared_from_this()](std::shared_ptr<data::LeaseSet> leaseSet) {
    self->HandleDestinationRequestComplete(std::move(leaseSet));
  };
  if (address->IsIdentHash())
    dest->RequestDestination(address->identHash, done);
  else
    dest->RequestDestinationWithEncryptedLeaseSet(address->blindedPublicKey, done);
}

void BOBI2PInboundTunnel::AddressReceiver::HandleDestinationRequestComplete(
    std::shared_ptr<const data::LeaseSet> leaseSet) {
  if (!leaseSet) {
    LogPrint(eLogError, "BOB: LeaseSet for inbound destination not found");
    Terminate();
    return;
  }
  CreateConnection(std::move(leaseSet));
}

void BOBI2PInboundTunnel::AddressReceiver::CreateConnection(std::shared_ptr<const data::LeaseSet> leaseSet) {
  auto owner = GetOwner();
  // Stopped meanwhile (the socket is closed then), or the tunnel is gone.
  if (!owner) {
    Terminate();
    return;
  }
  // Marks the receiver finished before the socket changes hands; a later Terminate then returns
  // early and does not close a socket the connection now uses.
  if (Kill()) return;
  LogPrint(eLogDebug, "BOB: New inbound connection");
  auto connection = std::make_shared<I2PTunnelConnection>(owner, m_Socket, std::move(leaseSet), 0);
  owner->AddHandler(connection);
  // The tunnel may let go of the receiver here. The callback that led to this call still holds it,
  // which keeps m_Data, a pointer into its buffer, valid for the next line.
  Done(shared_from_this());
  connection->I2PConnect(m_Data, m_DataLength);
}

// Outbound tunnel

BOBI2POutboundTunnel::BOBI2POutboundTunnel(const std::string& host, uint16_t port,
                                           std::shared_ptr<ClientDestination> localDestination, bool quiet)
    : BOBI2PTunnel(std::move(localDestination)),
      m_Endpoint(boost::asio::ip::make_address(host), port),
      m_IsQuiet(quiet) {}

BOBI2POutboundTunnel::~BOBI2POutboundTunnel() { BOBI2POutboundTunnel::Stop(); }

// The destination's stream acceptor belongs to its thread.
void BOBI2POutboundTunnel::Start() {
  if (m_IsStopped) return;
  auto dest = GetLocalDestination();
  if (!dest) {
    LogPrint(eLogError, "BOB: Local destination not set for server tunnel");
    return;
  }
  std::weak_ptr<BOBI2POutboundTunnel> weak = std::static_pointer_cast<BOBI2POutboundTunnel>(shared_from_this());
  // The task holds the destination but the tunnel only weakly; a stream that arrives once the
  // tunnel is gone is closed.
  dest->Post([dest, weak] {
    dest->AcceptStreams([weak](std::shared_ptr<stream::Stream> stream) {
      if (auto self = weak.lock())
        self->HandleAccept(std::move(stream));
      else if (stream)
        stream->Close();
    });
  });
}

// Once: a later call (the destructor's) must not take the streams from a
// tunnel started on the destination since.
void BOBI2POutboundTunnel::Stop() {
  if (m_IsStopped.exchange(true)) return;
  // Posted like the start, so the two reach the acceptor in the order they were called.
  if (auto dest = GetLocalDestination()) dest->Post([dest] { dest->StopAcceptingStreams(); });
  ClearHandlers();
}

void BOBI2POutboundTunnel::HandleAccept(std::shared_ptr<stream::Stream> stream) {
  if (!stream) return;
  auto connection = std::make_shared<BOBI2PTunnelIncomingConnection>(shared_from_this(), stream, m_Endpoint, m_IsQuiet);
  // Registered before connecting, so that a Stop during the connection attempt finds it among the
  // handlers.
  AddHandler(connection);
  connection->Connect();
}

// Runs the connection's first step after the TCP side is up: the peer's base64 identity and a line
// feed go to the local server ahead of stream data. A quiet tunnel, a missing stream or identity,
// or a line larger than the stream buffer leads to plain forwarding with no identity line.
void BOBI2PTunnelIncomingConnection::Established() {
  auto identity = m_IsQuiet || !GetStream() ? nullptr : GetStream()->GetRemoteIdentity();
  if (identity) {
    m_IdentityLine = identity->ToBase64() + "\n";
    if (m_IdentityLine.size() <= I2P_TUNNEL_CONNECTION_STREAM_BUFFER_SIZE) {
      // The stream pump starts once the line is out.
      Write(reinterpret_cast<const uint8_t*>(m_IdentityLine.data()), m_IdentityLine.size());
      // Reading from the socket starts at once in both cases; only the direction from the stream
      // has to wait for the identity line.
      Receive();
      return;
    }
  }
  StreamReceive();
  Receive();
}

}  // namespace client
}  // namespace i2p
