/*
 * Moves bytes between a local TCP socket and a stream in two independent callback loops. Towards
 * the stream, Receive fills m_Buffer, HandleReceive hands it to WriteToStream, and the send
 * completion asks Receive for more. Towards the socket, StreamReceive fills m_StreamBuffer, Write
 * sends it, and HandleWrite starts the next StreamReceive, so the buffer is not refilled while it
 * is being written. The client side enters through I2PConnect, the server side through Connect and
 * then Established. Either loop ends the whole connection through Terminate.
 */
#include "client/I2PTunnelConnection.h"

#include <algorithm>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "destination/Destination.h"
#include "destination/Stream.h"

namespace i2p {
namespace client {

using boost::asio::ip::tcp;

void I2PTunnelSetSocketOptions(std::shared_ptr<tcp::socket> socket) {
  if (socket && socket->is_open()) {
    boost::system::error_code ec;
    socket->set_option(boost::asio::socket_base::receive_buffer_size(I2P_TUNNEL_CONNECTION_BUFFER_SIZE), ec);
  }
}

// The branches meet at the threshold: 57344 bytes waiting still allow 8192, 60000 allow 65536 -
// 60000 = 5536, and 65536 or more allow 0, on which Receive starts no read.
size_t I2PTunnelSocketReadSize(size_t sendBufferFill) {
  if (sendBufferFill >= I2P_TUNNEL_CONNECTION_STREAM_MAX_SEND_BUFFER_SIZE) return 0;
  if (sendBufferFill > I2P_TUNNEL_CONNECTION_STREAM_SEND_BUFFER_THRESHOLD)
    return I2P_TUNNEL_CONNECTION_STREAM_MAX_SEND_BUFFER_SIZE - sendBufferFill;
  return I2P_TUNNEL_CONNECTION_BUFFER_SIZE;
}

I2PTunnelConnection::I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<tcp::socket> socket,
                                         std::shared_ptr<const data::LeaseSet> leaseSet, uint16_t port)
    : I2PServiceHandler(owner), m_Socket(std::move(socket)) {
  // Without an owner or a lease set m_Stream stays empty, and I2PConnect then terminates instead
  // of starting the pumps.
  if (owner && leaseSet) m_Stream = owner->GetLocalDestination()->CreateStream(leaseSet, port);
}

I2PTunnelConnection::I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<tcp::socket> socket,
                                         std::shared_ptr<stream::Stream> stream)
    : I2PServiceHandler(std::move(owner)), m_Socket(std::move(socket)), m_Stream(std::move(stream)) {}

// owner must not be null, since the new socket needs its I/O service. It is copied to the base,
// not moved, because the socket's initializer still reads it.
I2PTunnelConnection::I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<stream::Stream> stream,
                                         const tcp::endpoint& target, std::shared_ptr<I2PTunnelSSLContext> sslContext)
    : I2PServiceHandler(owner),
      m_Socket(std::make_shared<tcp::socket>(owner->GetService())),
      m_SSLContext(std::move(sslContext)),
      m_Stream(std::move(stream)),
      m_RemoteEndpoint(target) {
  if (m_SSLContext) m_SSL = std::make_shared<I2PTunnelSSLStream>(*m_Socket, *m_SSLContext);
}

I2PTunnelConnection::~I2PTunnelConnection() = default;

void I2PTunnelConnection::I2PConnect(const uint8_t* msg, size_t len) {
  if (!m_Stream || !m_Socket || !m_Socket->is_open()) {
    Terminate();
    return;
  }
  if (msg) {
    m_Stream->Send(msg, len);
  } else if (!m_SSL) {
    // What the client has sent already rides with the stream's first packet.
    boost::system::error_code ec;
    // Taking no more than available() reports keeps this synchronous read from blocking the
    // thread. With 2000 bytes waiting, 906 are taken here and 1094 are left for Receive.
    size_t available = m_Socket->available(ec);
    size_t read = 0;
    if (!ec && available) {
      read = m_Socket->read_some(
          boost::asio::buffer(m_Buffer.data(), std::min(available, I2P_TUNNEL_CONNECTION_FIRST_SEND_SIZE)), ec);
      if (ec) read = 0;
    }
    m_Stream->Send(m_Buffer.data(), read);
  }
  StreamReceive();
  Receive();
}

void I2PTunnelConnection::Connect(bool) {
  if (!m_Socket) return;
  I2PTunnelSetSocketOptions(m_Socket);
  m_Socket->async_connect(m_RemoteEndpoint, [self = shared_from_this()](const boost::system::error_code& ecode) {
    self->HandleConnect(ecode);
  });
}

void I2PTunnelConnection::Connect(const boost::asio::ip::address& localAddress) {
  if (!m_Socket) return;
  boost::system::error_code ec;
  // A bind needs an open socket, so it is opened here with the target's address family; a local
  // address of the other family makes the bind fail. async_connect uses a socket that is already
  // open as it is, which keeps the bound address.
  m_Socket->open(m_RemoteEndpoint.address().is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (!ec) m_Socket->bind(tcp::endpoint(localAddress, 0), ec);
  if (ec) LogPrint(eLogError, "I2PTunnel: Can't bind to ", localAddress.to_string(), ": ", ec.message());
  Connect(false);
}

void I2PTunnelConnection::HandleConnect(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "I2PTunnel: Connect error to ", m_RemoteEndpoint, " : ", ecode.message());
    Terminate();
    return;
  }
  LogPrint(eLogDebug, "I2PTunnel: Connected to ", m_RemoteEndpoint);
  if (m_SSL)
    m_SSL->async_handshake(boost::asio::ssl::stream_base::client,
                           [self = shared_from_this()](const boost::system::error_code& e) {
                             self->HandleHandshake(e);
                           });
  else
    Established();
}

void I2PTunnelConnection::HandleHandshake(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "I2PTunnel: Handshake error: ", ecode.message());
    Terminate();
    return;
  }
  LogPrint(eLogDebug, "I2PTunnel: SSL connected");
  Established();
}

void I2PTunnelConnection::Established() {
  StreamReceive();
  Receive();
}

void I2PTunnelConnection::Terminate() {
  // Kill tells whether the connection was ended before, so a repeated call stops here. Repeats do
  // happen: closing the socket aborts a pending connect or handshake, whose handler calls
  // Terminate again.
  if (Kill()) return;
  // The TLS stream stays with the connection: operations still pending
  // refer to it. No TLS close is sent.
  if (m_Stream) {
    m_Stream->Close();
    m_Stream = nullptr;
  }
  if (m_Socket && m_Socket->is_open()) {
    boost::system::error_code ec;
    m_Socket->shutdown(tcp::socket::shutdown_send, ec);
    m_Socket->close(ec);
  }
  Done(shared_from_this());
}

void I2PTunnelConnection::UpdateOwnerActivity() {
  if (auto owner = GetOwner()) owner->UpdateLastActivityTime();
}

void I2PTunnelConnection::Receive() {
  // HandleReceive and the send completion both call this; the flag keeps a second read from
  // starting over the same m_Buffer.
  if (m_IsReceiving || !m_Socket || !m_Socket->is_open()) return;
  size_t size = I2P_TUNNEL_CONNECTION_BUFFER_SIZE;
  // Back-pressure: the stream's send completion asks again.
  if (m_Stream && !(size = I2PTunnelSocketReadSize(m_Stream->GetSendBufferSize()))) return;
  m_IsReceiving = true;
  auto handler = [self = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
    self->HandleReceive(ecode, bytes);
  };
  if (m_SSL)
    m_SSL->async_read_some(boost::asio::buffer(m_Buffer.data(), size), std::move(handler));
  else
    m_Socket->async_read_some(boost::asio::buffer(m_Buffer.data(), size), std::move(handler));
}

void I2PTunnelConnection::HandleReceive(const boost::system::error_code& ecode, size_t bytes_transferred) {
  m_IsReceiving = false;
  if (ecode) {
    // Terminate's close aborts a pending read, and by then the connection has already ended.
    if (ecode == boost::asio::error::operation_aborted) return;
    if (ecode != boost::asio::error::bad_descriptor && ecode != boost::asio::error::eof)
      LogPrint(eLogError, "I2PTunnel: Read error: ", ecode.message());
    Terminate();
    return;
  }
  size_t total = bytes_transferred;
  // Under TLS the bytes waiting in the socket are encrypted records that must go through m_SSL, so
  // only plain connections top up.
  if (!m_SSL && total < I2P_TUNNEL_CONNECTION_BUFFER_SIZE) total += TopUp(total);
  WriteToStream(m_Buffer.data(), total);
  // m_Buffer can be reused at once because the stream has copied the bytes. If its send buffer is
  // full, this call starts no read and the send completion resumes reading.
  Receive();
}

// What the socket holds already joins this read, within the buffer and the
// stream's send-buffer limit.
size_t I2PTunnelConnection::TopUp(size_t received) {
  if (!m_Stream) return 0;
  boost::system::error_code ec;
  size_t available = m_Socket->available(ec);
  if (ec || !available) return 0;
  // The bytes just read are not in the stream yet, so they count as part of its fill.
  size_t fill = m_Stream->GetSendBufferSize() + received;
  size_t streamRoom = fill < I2P_TUNNEL_CONNECTION_STREAM_MAX_SEND_BUFFER_SIZE
                          ? I2P_TUNNEL_CONNECTION_STREAM_MAX_SEND_BUFFER_SIZE - fill
                          : 0;
  // With 1000 bytes received, 20000 available and an empty send buffer this is min(20000, 7192,
  // 64536) = 7192.
  size_t more = std::min({available, I2P_TUNNEL_CONNECTION_BUFFER_SIZE - received, streamRoom});
  if (!more) return 0;
  size_t read = m_Socket->read_some(boost::asio::buffer(m_Buffer.data() + received, more), ec);
  // A failure here only gives up the extra bytes; those of the first read are still delivered.
  return ec ? 0 : read;
}

void I2PTunnelConnection::WriteToStream(const uint8_t* buf, size_t len) {
  if (m_Stream) {
    // The completion restarts reading that stopped on a full send buffer, and does nothing if a
    // read is already pending.
    m_Stream->AsyncSend(buf, len, [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
      if (ecode)
        self->Terminate();
      else
        self->Receive();
    });
  }
  UpdateOwnerActivity();
}

void I2PTunnelConnection::StreamReceive() {
  if (!m_Stream) return;
  auto status = m_Stream->GetStatus();
  if (status == stream::eStreamStatusNew || status == stream::eStreamStatusOpen) {
    m_Stream->AsyncReceive(
        boost::asio::buffer(m_StreamBuffer),
        [self = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
          self->HandleStreamReceive(ecode, bytes);
        },
        I2P_TUNNEL_CONNECTION_MAX_IDLE);
    return;
  }
  // Closing or closed: what it still holds, then the end.
  size_t len = m_Stream->ReadSome(m_StreamBuffer.data(), m_StreamBuffer.size());
  if (len)
    Write(m_StreamBuffer.data(), len);
  else
    Terminate();
}

void I2PTunnelConnection::HandleStreamReceive(const boost::system::error_code& ecode, size_t bytes_transferred) {
  if (!ecode) {
    Write(m_StreamBuffer.data(), bytes_transferred);
    return;
  }
  if (ecode != boost::asio::error::operation_aborted) {
    LogPrint(eLogError, "I2PTunnel: Stream read error: ", ecode.message());
    // Bytes that arrive along with an error are written first; HandleWrite then calls
    // StreamReceive, which checks the stream's status anew.
    if (bytes_transferred) {
      Write(m_StreamBuffer.data(), bytes_transferred);
      return;
    }
    // A read that timed out without data is no reason to end a stream that is still open, so the
    // wait starts over.
    if (ecode == boost::asio::error::timed_out && m_Stream && m_Stream->IsOpen()) {
      StreamReceive();
      return;
    }
  }
  Terminate();
}

void I2PTunnelConnection::Write(const uint8_t* buf, size_t len) {
  auto handler = [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
    self->HandleWrite(ecode);
  };
  if (m_SSL)
    boost::asio::async_write(*m_SSL, boost::asio::buffer(buf, len), std::move(handler));
  else
    boost::asio::async_write(*m_Socket, boost::asio::buffer(buf, len), std::move(handler));
  UpdateOwnerActivity();
}

void I2PTunnelConnection::HandleWrite(const boost::system::error_code& ecode) {
  if (!ecode) {
    StreamReceive();
    return;
  }
  if (ecode == boost::asio::error::operation_aborted) return;
  if (ecode != boost::asio::error::bad_descriptor) LogPrint(eLogError, "I2PTunnel: Write error: ", ecode.message());
  Terminate();
}

}  // namespace client
}  // namespace i2p
