// The stream commands of a SAM connection (STREAM CONNECT, ACCEPT and
// FORWARD), the accept queue of a session, the connections the bridge opens
// for forwarded streams, and the relay between a connection and its stream.
//
// A session's destination runs on the bridge's thread or on a thread of its
// own; what touches its acceptor or makes its streams runs there
// (SAMBridge::RunOnDestination), and what it reports comes back to the
// connection on the bridge's thread (OnBridge). A stream's own operations
// post to its thread, all but the look at its status and what it still
// holds, which the relay takes on that thread.

#include <cstring>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "client/AddressBook.h"
#include "client/ClientContext.h"
#include "client/I2PTunnelConnection.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/Stream.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"

namespace i2p {
namespace client {

namespace {

// What reaches a connection from a destination's thread with a stream: a
// stream that finds its connection gone is closed, not left open for ever.
void StreamToConnection(const std::shared_ptr<SAMBridgeGate>& gate, std::weak_ptr<SAMSocket> weak,
                        std::shared_ptr<stream::Stream> stream,
                        std::function<void(SAMSocket&, std::shared_ptr<stream::Stream>)> f) {
  // The connection is looked up only when run executes, on the bridge's thread. A null stream is
  // passed on to f, which has to test for it.
  auto run = [weak = std::move(weak), stream, f = std::move(f)] {
    if (auto self = weak.lock())
      f(*self, stream);
    else if (stream)
      stream->AsyncClose();
  };
  // Post gets a copy of run, so the stream is still at hand here. When Post reports false the work
  // will not run, and the stream has to be closed on the spot.
  if (gate->IsHere())
    run();
  else if (!gate->Post(run) && stream)
    stream->AsyncClose();
}

// Runs f on the stream's own thread.
template <typename F>
void OnStreamThread(stream::Stream& stream, F&& f) {
  // f may run after this function has returned, so it has to own whatever it uses; I2PReceive
  // captures the stream by shared pointer for this reason.
  if (stream.GetService().get_executor().running_in_this_thread())
    f();
  else
    boost::asio::post(stream.GetService(), std::forward<F>(f));
}

}  // namespace

std::shared_ptr<const Address> FindRemoteAddress(std::string_view destination) {
  // A dot is not in the base64 alphabet, so text containing ".i2p" cannot be an identity and goes
  // to the address book. Other text has to parse as a full base64 identity, and empty text names
  // nothing.
  if (destination.find(".i2p") == std::string_view::npos) {
    auto identity = std::make_shared<i2p::data::IdentityEx>();
    if (destination.empty() || !identity->FromBase64(destination)) return nullptr;
    context.GetAddressBook().InsertFullAddress(identity);
    return std::make_shared<const Address>(identity->GetIdentHash());
  }
  return context.GetAddressBook().GetAddress(destination);
}

// STREAM CONNECT

void SAMSocket::ProcessStreamConnect(std::string_view paramsText, std::string_view following) {
  LogPrint(eLogDebug, "SAM: Stream connect: ", paramsText);
  // A connection takes one such role in its life. The error reply also closes it, so a STREAM
  // CONNECT sent on a session's control connection ends that session through Terminate.
  if (m_SocketType != eSAMSocketTypeUnknown) {
    SendSessionI2PError("Socket already in use");
    return;
  }
  auto params = ExtractParams(paramsText);
  const std::string id(params[SAM_PARAM_ID]), destination(params[SAM_PARAM_DESTINATION]);
  // Set before the lookups, so it covers their failures too: with SILENT true an unknown ID closes
  // the connection without a line.
  if (params[SAM_PARAM_SILENT] == SAM_VALUE_TRUE) m_IsSilent = true;
  // The name is kept because Connect may have to find the session again after a lease set request.
  SetSessionName(id);
  auto session = m_Owner.FindSession(id);
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_ID, true);
    return;
  }
  // The first bytes the stream carries; nothing is read from the
  // application until the stream exists.
  m_ConnectData.assign(following.data(), following.size());
  auto address = FindRemoteAddress(destination);
  if (!address || !address->IsValid()) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_KEY, true);
    return;
  }
  // The destination may keep this callback for as long as the request lasts. It holds only a weak
  // reference, so a slow lookup does not keep a closed connection alive, and the answer is carried
  // to the bridge's thread.
  auto done = [gate = m_Owner.GetGate(), weak = weak_from_this()](std::shared_ptr<i2p::data::LeaseSet> leaseSet) {
    OnBridge(gate, weak, [leaseSet](SAMSocket& s) { s.HandleConnectLeaseSetRequestComplete(leaseSet); });
  };
  if (address->IsIdentHash()) {
    if (address->identHash == dest->GetIdentHash()) {
      SendStreamCantReachPeer("Can't connect to myself");
      return;
    }
    // A lease set already at hand skips the request, and the session found above can be used
    // directly. Otherwise both kinds of request end in HandleConnectLeaseSetRequestComplete.
    if (auto leaseSet = dest->FindLeaseSet(address->identHash)) {
      Connect(leaseSet, session);
      return;
    }
    dest->RequestDestination(address->identHash, done);
    return;
  }
  dest->RequestDestinationWithEncryptedLeaseSet(address->blindedPublicKey, done);
}

void SAMSocket::HandleConnectLeaseSetRequestComplete(std::shared_ptr<i2p::data::LeaseSet> leaseSet) {
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  if (leaseSet) {
    // No session is passed, since the one found earlier may have closed during the request;
    // Connect looks it up again by the stored name.
    Connect(leaseSet, nullptr);
    return;
  }
  LogPrint(eLogError, "SAM: Destination to connect not found");
  SendStreamCantReachPeer("LeaseSet not found");
}

void SAMSocket::Connect(std::shared_ptr<const i2p::data::LeaseSet> leaseSet, std::shared_ptr<SAMSession> session) {
  if (!session) session = m_Owner.FindSession(GetSessionName());
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_ID, true);
    return;
  }
  if (!dest->SupportsEncryptionType(leaseSet->GetEncryptionType())) {
    SendStreamCantReachPeer("Incompatible crypto");
    return;
  }
  // The role changes before the stream exists. In between, ReceiveStream returns at once because
  // m_Stream is null, and a Terminate replaces the role, which tells HandleConnected to close the
  // stream it is given.
  m_SocketType = eSAMSocketTypeStream;
  // The task holds the destination but not the session: the last reference to a session must not
  // be dropped on the destination's own thread, which stopping the destination would have to join.
  m_Owner.RunOnDestination(dest, [dest, leaseSet, gate = m_Owner.GetGate(), weak = weak_from_this()] {
    auto stream = dest->CreateStream(leaseSet, 0);
    StreamToConnection(gate, weak, stream,
                       [](SAMSocket& s, std::shared_ptr<stream::Stream> made) { s.HandleConnected(made); });
  });
}

void SAMSocket::HandleConnected(std::shared_ptr<stream::Stream> stream) {
  // The connection ended while the stream was being made. Terminate could not close a stream it
  // did not yet have, so that is done here.
  if (m_SocketType == eSAMSocketTypeTerminated) {
    if (stream) stream->AsyncClose();
    return;
  }
  if (!stream) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_ID, true);
    return;
  }
  m_Stream = stream;
  // Even without bytes this opens the stream: the remote learns of it now.
  m_Stream->Send(reinterpret_cast<const uint8_t*>(m_ConnectData.data()), m_ConnectData.size());
  m_ConnectData.clear();
  m_ConnectData.shrink_to_fit();
  I2PReceive();
  // The reply's completion starts the relay from the application.
  if (m_IsSilent)
    Receive();
  else
    SendMessageReply(SAM_STREAM_STATUS_OK, false);
}

// STREAM ACCEPT and the accept queue

void SAMSocket::ProcessStreamAccept(std::string_view paramsText) {
  LogPrint(eLogDebug, "SAM: Stream accept: ", paramsText);
  if (m_SocketType != eSAMSocketTypeUnknown) {
    SendSessionI2PError("Socket already in use");
    return;
  }
  auto params = ExtractParams(paramsText);
  const std::string id(params[SAM_PARAM_ID]);
  if (params[SAM_PARAM_SILENT] == SAM_VALUE_TRUE) m_IsSilent = true;
  SetSessionName(id);
  auto session = m_Owner.FindSession(id);
  if (!session || !session->GetLocalDestination()) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_ID, true);
    return;
  }
  // Set before the question goes to the destination's thread, because HandleAcceptChecked goes on
  // only while the role is still acceptor.
  m_SocketType = eSAMSocketTypeAcceptor;
  Accept(session);
}

// Whether the destination accepts already is asked on its thread, where its
// acceptor lives, and the one-time acceptor is put there in the same step.
void SAMSocket::Accept(std::shared_ptr<SAMSession> session) {
  auto dest = session->GetLocalDestination();
  m_Owner.RunOnDestination(dest, [dest, gate = m_Owner.GetGate(), weak = weak_from_this()] {
    bool accepting = dest->IsAcceptingStreams();
    if (!accepting) {
      // A connection that has gone by now installs nothing, so no acceptor is left behind on its
      // behalf.
      if (auto self = weak.lock()) self->InstallAcceptor(dest);
    }
    OnBridge(gate, weak, [accepting](SAMSocket& s) { s.HandleAcceptChecked(accepting); });
  });
}

// Accept calls this on the destination's thread and HandleI2PAccept on the bridge's, so it touches
// nothing of the connection that changes: only the gate and a weak reference to itself.
void SAMSocket::InstallAcceptor(std::shared_ptr<ClientDestination> destination) {
  // AcceptOnce hands its work to the destination's thread itself.
  destination->AcceptOnce([gate = m_Owner.GetGate(), weak = weak_from_this()](std::shared_ptr<stream::Stream> s) {
    StreamToConnection(gate, weak, s,
                       [](SAMSocket& self, std::shared_ptr<stream::Stream> in) { self.HandleI2PAccept(in); });
  });
}

void SAMSocket::HandleAcceptChecked(bool accepting) {
  // Terminate may have run while the answer was on its way.
  if (m_SocketType != eSAMSocketTypeAcceptor) return;
  auto session = m_Owner.FindSession(GetSessionName());
  if (!session) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_ID, true);
    return;
  }
  // From here on the installed acceptor belongs to this connection, and Terminate will stop it.
  // The reply's completion starts a command read that stays pending during the wait, which is how
  // the application's closing is noticed.
  if (!accepting) {
    m_IsAccepting = true;
    SendMessageReply(SAM_STREAM_STATUS_OK, false);
    return;
  }
  // Stale entries go before the size is tested, so they do not use up places. With 50 waiting and
  // the first one too old, 49 remain and this connection still fits.
  DropAgedAcceptors(*session);
  auto& queue = session->GetAcceptQueue();
  if (queue.size() >= SAM_SESSION_MAX_ACCEPT_QUEUE_SIZE) {
    LogPrint(eLogInfo, "SAM: Session ", session->GetName(), " accept queue is full ", queue.size());
    SendStreamI2PError("Already accepting");
    return;
  }
  SendMessageReply(SAM_STREAM_STATUS_OK, false);
  // The queue's reference keeps the connection alive while it waits. Entries are added at the
  // back, so the front is the one that has waited longest. m_IsAccepting stays false until it is
  // this connection's turn.
  queue.emplace_back(shared_from_this(), i2p::util::GetSecondsSinceEpoch());
}

void SAMSocket::DropAgedAcceptors(SAMSession& session) {
  auto& queue = session.GetAcceptQueue();
  const auto now = i2p::util::GetSecondsSinceEpoch();
  // An entry queued at second 100 survives at 102 and is dropped at 103. The loop stops at the
  // first entry that is young enough, relying on the order of the queue.
  while (!queue.empty() && now >= queue.front().second + SAM_SESSION_MAX_ACCEPT_INTERVAL) {
    auto aged = std::move(queue.front().first);
    queue.pop_front();
    // Terminate reaches into the bridge's sessions and registry, so it is posted rather than run
    // while a caller is working on this session's queue. The captured pointer replaces the
    // reference the queue has just given up.
    boost::asio::post(aged->m_Owner.GetService(), [aged] { aged->TerminateClose(); });
  }
}

void SAMSocket::HandleI2PAccept(std::shared_ptr<stream::Stream> stream) {
  if (!stream) {
    LogPrint(eLogWarning, "SAM: I2P acceptor has been reset");
    return;
  }
  if (m_SocketType != eSAMSocketTypeAcceptor) {
    // it ended meanwhile: nobody reads this stream
    stream->AsyncClose();
    return;
  }
  const auto name = GetSessionName();
  LogPrint(eLogDebug, "SAM: Incoming I2P connection for session ", name);
  // The command read begun after the OK reply may still be pending. When it completes,
  // HandleMessage sees the stream role and relays its bytes, so no new read is started here.
  m_SocketType = eSAMSocketTypeStream;
  // The one-time acceptor is used up. Whatever is installed next belongs to another connection,
  // and the end of this one must not stop it.
  m_IsAccepting = false;
  m_Stream = stream;
  if (auto remote = stream->GetRemoteIdentity()) context.GetAddressBook().InsertFullAddress(remote);
  auto session = m_Owner.FindSession(name);
  if (session && !session->GetAcceptQueue().empty()) {
    // The age limit also applies when a stream arrives, so a connection that has waited too long
    // is closed instead of being given the next turn. This may empty the queue, hence the second
    // test.
    DropAgedAcceptors(*session);
    auto& queue = session->GetAcceptQueue();
    // At most one waiting connection takes this one's place.
    if (!queue.empty()) {
      auto next = std::move(queue.front().first);
      queue.pop_front();
      // Being queued does not stop a connection from ending, so its role is checked before it is
      // given the acceptor.
      if (next->GetSocketType() == eSAMSocketTypeAcceptor) {
        // The successor had its OK reply when it was queued, so nothing is written now; it only
        // takes over the duty to stop the accepting if it ends.
        next->m_IsAccepting = true;
        if (auto dest = session->GetLocalDestination()) next->InstallAcceptor(dest);
      }
    }
  }
  if (m_IsSilent)
    I2PReceive();
  else
    WriteAddressLine();
}

// STREAM FORWARD

void SAMSocket::ProcessStreamForward(std::string_view paramsText) {
  LogPrint(eLogDebug, "SAM: Stream forward: ", paramsText);
  auto params = ExtractParams(paramsText);
  const std::string id(params[SAM_PARAM_ID]);
  if (id.empty()) {
    SendSessionI2PError("Missing ID");
    return;
  }
  auto session = m_Owner.FindSession(id);
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_ID, true);
    return;
  }
  // The parameters are copied for the trip to the destination's thread and back, since the view
  // need not outlive this call. HandleForwardChecked parses them again.
  m_Owner.RunOnDestination(dest, [dest, gate = m_Owner.GetGate(), weak = weak_from_this(),
                                  text = std::string(paramsText)] {
    bool accepting = dest->IsAcceptingStreams();
    OnBridge(gate, weak, [accepting, text](SAMSocket& s) { s.HandleForwardChecked(accepting, text); });
  });
}

namespace {

// Accepts digits alone: "8080" passes, while "", "+80" and "80a" do not. It says nothing about
// size, so a long run of digits passes and is left to ReadU16.
bool IsDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

void SAMSocket::HandleForwardChecked(bool accepting, const std::string& paramsText) {
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  // A forwarder takes every incoming stream, so it does not share the destination or wait in the
  // accept queue as an acceptor would; the request is refused.
  if (accepting) {
    SendSessionI2PError("Already accepting");
    return;
  }
  auto params = ExtractParams(paramsText);
  const std::string id(params[SAM_PARAM_ID]);
  auto portText = params[SAM_PARAM_PORT];
  if (portText.empty()) {
    SendSessionI2PError("PORT is missing");
    return;
  }
  if (!IsDecimal(portText)) {
    SendSessionI2PError("Port must be numeric");
    return;
  }
  auto port = ReadU16(portText);
  if (!port) {
    SendSessionI2PError("Invalid port");
    return;
  }
  boost::asio::ip::tcp::endpoint endpoint;
  auto host = params[SAM_PARAM_HOST];
  if (!host.empty()) {
    boost::system::error_code ec;
    // make_address reads literal IPv4 or IPv6 addresses and resolves no names, so a HOST of
    // "localhost" is refused.
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) {
      SendSessionI2PError("Invalid IP Address in HOST");
      return;
    }
    endpoint = {address, *port};
  } else {
    boost::system::error_code ec;
    // Without HOST the streams go back to the machine the application connected from. Only the
    // address is taken; its source port is replaced by PORT.
    auto remote = m_Socket.remote_endpoint(ec);
    if (ec) {
      SendSessionI2PError("Socket error: cannot get remote endpoint");
      return;
    }
    endpoint = {remote.address(), *port};
  }
  // Looked up again, because the session may have closed while the question was on the
  // destination's thread.
  auto session = m_Owner.FindSession(id);
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(SAM_STREAM_STATUS_INVALID_ID, true);
    return;
  }
  // The role and m_IsAccepting are set only after every check has passed. A refused request
  // therefore ends without stopping accepting that belongs to another connection.
  m_SocketType = eSAMSocketTypeForward;
  SetSessionName(id);
  m_IsAccepting = true;
  // Set after the checks, so it does not mute the error replies above. It does not silence the
  // forward connection itself; HandleI2PForward hands it to each connection it opens, where it
  // leaves out the address line.
  if (params[SAM_PARAM_SILENT] == SAM_VALUE_TRUE) m_IsSilent = true;
  // Unlike the one-time acceptor, this one stays in place and calls back for stream after stream.
  // It holds the connection weakly, so the destination does not keep it alive.
  m_Owner.RunOnDestination(dest, [dest, endpoint, gate = m_Owner.GetGate(), weak = weak_from_this()] {
    dest->AcceptStreams([gate, weak, endpoint](std::shared_ptr<stream::Stream> s) {
      StreamToConnection(gate, weak, s, [endpoint](SAMSocket& self, std::shared_ptr<stream::Stream> in) {
        self.HandleI2PForward(in, endpoint);
      });
    });
  });
  // written even when silent: the role is forward now
  SendMessageReply(SAM_STREAM_STATUS_OK, false);
}

void SAMSocket::HandleI2PForward(std::shared_ptr<stream::Stream> stream, boost::asio::ip::tcp::endpoint endpoint) {
  if (!stream) {
    LogPrint(eLogWarning, "SAM: I2P forward acceptor has been reset");
    return;
  }
  // A stream may already have been on its way when the forwarding ended, and nobody would read it.
  if (m_SocketType != eSAMSocketTypeForward) {
    stream->AsyncClose();
    return;
  }
  const auto name = GetSessionName();
  LogPrint(eLogDebug, "SAM: Incoming forward I2P connection for session ", name);
  // Each forwarded stream gets a connection of its own, so the forward connection never carries
  // stream data. The new socket is not open yet, and async_connect opens it.
  auto connection = std::make_shared<SAMSocket>(m_Owner, Socket(m_Owner.GetService()));
  connection->SetSocketType(eSAMSocketTypeStream);
  // Until the connect succeeds, this handler is the connection's only owner and the registry does
  // not know it. On failure it is enough to close the stream, and the connection goes with the
  // handler. The forward connection is not captured, so it may end in the meantime.
  connection->GetSocket().async_connect(
      endpoint, [connection, stream, name, silent = m_IsSilent](const boost::system::error_code& ecode) {
        if (ecode) {
          stream->AsyncClose();
          return;
        }
        connection->KeepPeer();
        connection->m_Owner.AddSocket(connection);
        connection->StartForwarded(stream, name, silent);
      });
}

void SAMSocket::StartForwarded(std::shared_ptr<stream::Stream> stream, std::string_view sessionName, bool silent) {
  // The role was set to stream before the connect, so a different one means that the connection
  // has ended since.
  if (m_SocketType != eSAMSocketTypeStream) {
    stream->AsyncClose();
    return;
  }
  // The stream has to be in place before Receive, which would otherwise find none and start no
  // read. The name puts the connection among those closed along with the session.
  m_Stream = std::move(stream);
  SetSessionName(sessionName);
  Receive();
  if (silent)
    I2PReceive();
  else
    WriteAddressLine();
}

void SAMSocket::StopAccepting() {
  // The session is found by name and may be gone already, in which case there is nothing to stop.
  // The task holds only the destination, so the connection may go before it runs.
  auto session = m_Owner.FindSession(GetSessionName());
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (dest) m_Owner.RunOnDestination(dest, [dest] { dest->StopAcceptingStreams(); });
}

// Relay, application to overlay

void SAMSocket::ReceiveStream() {
  // Receive is called after a reply, after a read and after a completed send, so calls can
  // overlap. This test keeps at most one stream read pending, as two would write to the same
  // buffer space.
  if (m_IsReceiving || !m_Stream) return;
  // The stream's send buffer is the flow control: full, nothing is read
  // until a send completes.
  size_t size = I2PTunnelSocketReadSize(m_Stream->GetSendBufferSize());
  // Reading pauses here without a timer or a retry: HandleStreamSend calls Receive again when a
  // send completes, and the size is then worked out anew.
  if (!size) return;
  size = std::min(size, m_Buffer.Space());
  m_IsReceiving = true;
  m_Socket.async_read_some(boost::asio::buffer(m_Buffer.Tail(), size),
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
                             self->HandleReceived(ecode, bytes);
                           });
}

void SAMSocket::HandleReceived(const boost::system::error_code& ecode, size_t bytes) {
  // Cleared before anything else, or the Receive at the end would take the finished read for a
  // pending one and the relay would stall.
  m_IsReceiving = false;
  if (ecode) {
    LogPrint(eLogError, "SAM: Read error: ", ecode.message());
    if (!IsAborted(ecode)) Terminate();
    return;
  }
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  if (!m_Stream) {
    Terminate();
    return;
  }
  SendToStream(m_Buffer.Take(bytes));
  // The next read does not wait for this send to complete; the room left in the stream's send
  // buffer is what limits it.
  Receive();
}

void SAMSocket::SendToStream(std::string_view bytes) {
  // Nothing is sent for an empty read, unlike in HandleConnected, where an empty send serves to
  // open the stream.
  if (!m_Stream || bytes.empty()) return;
  // copied before it returns: the command buffer takes the next read at once
  m_Stream->AsyncSend(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                      [gate = m_Owner.GetGate(), weak = weak_from_this()](const boost::system::error_code& ecode, size_t) {
                        // posted even on the bridge's thread: the stream is
                        // in the middle of its sending
                        gate->Post([weak, ecode] {
                          if (auto self = weak.lock()) self->HandleStreamSend(ecode);
                        });
                      });
}

// A success restarts a read that was paused for lack of room. If one is pending already, or the
// connection has ended, Receive does nothing.
void SAMSocket::HandleStreamSend(const boost::system::error_code& ecode) {
  if (ecode)
    TerminateClose();
  else
    Receive();
}

// Relay, overlay to application

void SAMSocket::I2PReceive() {
  // This direction is a loop: a receive fills m_StreamBuffer, the bytes are written to the
  // application, and HandleStreamBufferWritten comes back here. The write borrows the buffer, so a
  // receive started before it has ended would overwrite bytes still going out.
  if (!m_Stream || m_SocketType == eSAMSocketTypeTerminated) return;
  auto stream = m_Stream;
  OnStreamThread(*stream, [stream, buffer = m_StreamBuffer, gate = m_Owner.GetGate(), weak = weak_from_this()] {
    // The status is read on the stream's thread, in the same step as the choice it decides, so the
    // stream's own work there cannot close it between the test and the receive.
    auto status = stream->GetStatus();
    if (status == stream::eStreamStatusNew || status == stream::eStreamStatusOpen) {
      stream->AsyncReceive(
          boost::asio::buffer(*buffer),
          [buffer, gate, weak](const boost::system::error_code& ecode, size_t bytes) {
            OnBridge(gate, weak, [ecode, bytes](SAMSocket& s) { s.HandleI2PReceive(ecode, bytes); });
          },
          SAM_SOCKET_STREAM_MAX_IDLE);
      return;
    }
    // Closed already: what it still holds goes out, a buffer at a time,
    // and then the application sees the end.
    size_t bytes = stream->ReadSome(buffer->data(), buffer->size());
    OnBridge(gate, weak, [bytes](SAMSocket& s) { s.HandleDrained(bytes); });
  });
}

void SAMSocket::HandleI2PReceive(const boost::system::error_code& ecode, size_t bytes) {
  if (ecode) {
    LogPrint(eLogError, "SAM: Stream read error: ", ecode.message());
    // Bytes may come together with an error, and they are delivered first. The write's completion
    // then returns to I2PReceive, which finds a closed stream, drains what is left and ends the
    // connection.
    if (!IsAborted(ecode) && bytes) {
      WriteStreamBuffer(bytes);
      return;
    }
    boost::asio::post(m_Owner.GetService(), [self = shared_from_this()] { self->Terminate(); });
    return;
  }
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  if (bytes)
    WriteStreamBuffer(bytes);
  else
    I2PReceive();
}

void SAMSocket::HandleDrained(size_t bytes) {
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  // With 40000 bytes left and a 16384-byte buffer filled each time, the drain writes 16384, 16384
  // and 7232 bytes; the next read gives 0, and only then is the connection closed.
  if (bytes)
    WriteStreamBuffer(bytes);
  else
    Terminate();
}

void SAMSocket::WriteStreamBuffer(size_t bytes) {
  // Passed as borrowed, which spares a copy of up to 16384 bytes when no other write is in
  // progress. The callback holds the connection and through it the buffer.
  Write(std::string_view(reinterpret_cast<const char*>(m_StreamBuffer->data()), bytes),
        [self = shared_from_this()](const boost::system::error_code& ecode) { self->HandleStreamBufferWritten(ecode); },
        true);
}

void SAMSocket::HandleStreamBufferWritten(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "SAM: Socket write error: ", ecode.message());
    if (!IsAborted(ecode)) Terminate();
    return;
  }
  I2PReceive();
}

void SAMSocket::WriteAddressLine() {
  auto remote = m_Stream ? m_Stream->GetRemoteIdentity() : nullptr;
  // Without a remote identity there is no line to write, so the relay starts at once.
  if (!remote) {
    I2PReceive();
    return;
  }
  auto line = remote->ToBase64() + "\n";
  // The stream buffer is free at this point, because callers use this in place of the first
  // I2PReceive. The size is capped so the copy stays within the buffer.
  size_t size = std::min(line.size(), m_StreamBuffer->size());
  std::memcpy(m_StreamBuffer->data(), line.data(), size);
  // the line goes out as if it had come from the stream
  WriteStreamBuffer(size);
}

}  // namespace client
}  // namespace i2p
