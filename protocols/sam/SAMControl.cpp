// The control commands of a SAM connection: SESSION CREATE, ADD and
// REMOVE, DEST GENERATE, NAMING LOOKUP and PING.

#include <boost/asio/ip/address.hpp>

#include "base/Log.h"
#include "client/ClientContext.h"
#include "data/LeaseSet.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"

namespace i2p {
namespace client {

// The text goes back exactly as it came, as the only argument of the PONG line; no session is
// needed for it.
void SAMSocket::ProcessPing(std::string_view text) {
  LogPrint(eLogDebug, "SAM: Ping ", text);
  SendReply(FormatReply(SAM_PONG, {text}), false);
}

// Yields a signature type whatever the text holds: a value that ResolveSignatureType refuses is
// logged, not reported to the client, and the command goes on. DSA-SHA1 is the value set before
// the call.
uint16_t SAMSocket::SignatureTypeOf(std::string_view value) {
  uint16_t type = i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1;
  if (!m_Owner.ResolveSignatureType(value, type))
    LogPrint(eLogWarning, "SAM: ", SAM_PARAM_SIGNATURE_TYPE, " is invalid ", value);
  return type;
}

// All checks of the parameters come before CreateSession, so a refused command leaves the
// connection's name and type, and the session it may already hold, as they were. After that point
// the old session is replaced, the datagram side is set up, and the OK reply is sent at once or
// from the readiness timer.
void SAMSocket::ProcessSessionCreate(std::string_view paramsText) {
  // The parameters may carry private keys, so they pass through HideKeys before they reach the
  // log; the level is tested first to spare that work when debug lines are off.
  if (CheckLogLevel(eLogDebug)) LogPrint(eLogDebug, "SAM: Session create: ", HideKeys(paramsText));
  auto params = ExtractParams(paramsText);
  const std::string id(params[SAM_PARAM_ID]), destination(params[SAM_PARAM_DESTINATION]);
  if (!IsAcceptableSessionName(id)) {
    SendMessageReply(SAM_SESSION_CREATE_INVALID_ID, true);
    return;
  }
  if (m_Owner.FindSession(id)) {
    SendMessageReply(SAM_SESSION_CREATE_DUPLICATED_ID, true);
    return;
  }
  auto style = ParseStyle(params[SAM_PARAM_STYLE]);
  if (style.type == eSAMSessionTypeMaster && m_Version <= SAM_VERSION_WITHOUT_MASTER) {
    SendSessionI2PError("MASTER session is not supported");
    return;
  }
  if (style.type == eSAMSessionTypeUnknown) {
    SendSessionI2PError("Unknown STYLE");
    return;
  }
  // Only datagram and raw sessions can forward to UDP, and only when HOST and PORT are both given.
  // With one of them missing, forward stays null and what arrives goes to the control connection
  // instead; a lone PORT is not even checked.
  bool datagrams = style.type == eSAMSessionTypeDatagram || style.type == eSAMSessionTypeRaw;
  std::shared_ptr<boost::asio::ip::udp::endpoint> forward;
  if (datagrams && params.Contains(SAM_PARAM_HOST) && params.Contains(SAM_PARAM_PORT)) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(params[SAM_PARAM_HOST]), ec);
    if (ec) {
      SendSessionI2PError("Invalid IP Address in HOST");
      return;
    }
    // PORT has to read as a 16-bit number here; otherwise the command is refused before any
    // session exists.
    auto port = ReadU16(params[SAM_PARAM_PORT]);
    if (!port) {
      SendSessionI2PError("Invalid port");
      return;
    }
    forward = std::make_shared<boost::asio::ip::udp::endpoint>(address, *port);
  }
  // CreateSession takes an empty destination as a request for new keys, so a missing DESTINATION
  // must be stopped here. New keys are made only when the client asks for them with the TRANSIENT
  // value.
  if (destination.empty()) {
    SendMessageReply(SAM_SESSION_STATUS_INVALID_KEY, true);
    return;
  }
  bool transient = destination == SAM_VALUE_TRANSIENT;
  // This parse is a check only: the key object is dropped, and CreateSession gets the base64 text.
  if (!transient && !i2p::data::PrivateKeys().FromBase64(destination)) {
    SendMessageReply(SAM_SESSION_STATUS_INVALID_KEY, true);
    return;
  }
  auto session = m_Owner.CreateSession(id, style.type, transient ? std::string_view() : destination, params);
  if (!session) {
    SendMessageReply(SAM_SESSION_CREATE_DUPLICATED_DEST, true);
    return;
  }
  // The name changes only now that the session exists, so that a refused
  // command never ends another application's session of that name; a
  // session this connection held before is replaced.
  auto previous = GetSessionName();
  // A connection that held "a" and now creates "b" closes "a". If the old name equals id, the
  // earlier session has already left the registry, as the lookup above found none, and closing
  // that name would end the session just created.
  bool replaces = m_SocketType == eSAMSocketTypeSession && previous != id;
  SetSessionName(id);
  m_SocketType = eSAMSocketTypeSession;
  if (replaces) m_Owner.CloseSession(previous);
  auto dest = session->GetLocalDestination();
  // The order matters: RegisterDatagramReceiver returns silently when the destination has no
  // datagram part yet, and it reads the datagram version while registering, so both must be in
  // place before it is called.
  if (datagrams) {
    session->SetDatagramVersion(style.datagramVersion);
    session->SetUDPForward(forward);
    boost::system::error_code ec;
    auto remote = m_Socket.remote_endpoint(ec);
    // If the peer's address cannot be read, the session gets no control address, and
    // HandleUDPDatagram then drops what the UDP port receives for it.
    if (!ec) session->SetControlAddress(remote.address());
    dest->CreateDatagramDestination(true, static_cast<i2p::datagram::DatagramVersion>(style.datagramVersion));
    // with a forward endpoint the port PORT gives, if it is a number
    uint16_t port = forward ? ReadU16(params[SAM_PARAM_PORT]).value_or(0) : 0;
    RegisterDatagramReceiver(*session, port);
  }
  // A destination that is not ready leaves the client without an answer for now; the readiness
  // check sends the reply later.
  if (dest->IsReady())
    SendSessionCreateReplyOk();
  else
    ScheduleSessionReadinessCheck();
}

// Arms the timer for one check; the handler arms it again until the destination is ready. The
// shared pointer in the handler keeps the connection alive while the wait is pending.
void SAMSocket::ScheduleSessionReadinessCheck() {
  m_Timer.expires_after(std::chrono::seconds(SAM_SESSION_READINESS_CHECK_INTERVAL));
  m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code& ecode) {
    self->HandleSessionReadinessCheckTimer(ecode);
  });
}

// The chain of checks ends in one of four ways: the timer was cancelled, the socket was closed,
// the session has gone from the registry, or the destination is ready. Only the last one sends a
// reply.
void SAMSocket::HandleSessionReadinessCheckTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  if (!m_Socket.is_open()) {
    Terminate();
    return;
  }
  auto session = m_Owner.FindSession(GetSessionName());
  if (!session) return;
  if (session->GetLocalDestination()->IsReady())
    SendSessionCreateReplyOk();
  else
    ScheduleSessionReadinessCheck();
}

// Looks the session up by the connection's name, which stays the master's during SESSION ADD and
// REMOVE, so those replies carry the master's private keys too. Without a session or destination
// nothing is sent.
void SAMSocket::SendSessionCreateReplyOk() {
  auto session = m_Owner.FindSession(GetSessionName());
  if (!session) return;
  auto dest = session->GetLocalDestination();
  if (!dest) return;
  SendReply(FormatReply(SAM_SESSION_CREATE_REPLY_OK, {dest->GetPrivateKeys().ToBase64()}), false);
}

// A null result means that the error reply has already been sent, so callers just return.
std::shared_ptr<SAMMasterSession> SAMSocket::MasterForSubSession(const char* unsupported) {
  if (m_Version <= SAM_VERSION_WITHOUT_MASTER) {
    SendSessionI2PError(unsupported);
    return nullptr;
  }
  auto session = m_Owner.FindSession(GetSessionName());
  if (!session || session->GetType() != eSAMSessionTypeMaster) {
    SendSessionI2PError("Wrong session type");
    return nullptr;
  }
  // The cast is unchecked and rests on the type test above: only a SAMMasterSession may report the
  // master type.
  return std::static_pointer_cast<SAMMasterSession>(session);
}

// Registers a stream subsession under its own name while the connection keeps the name of the
// master, so further subsessions can be added over the same connection.
void SAMSocket::ProcessSessionAdd(std::string_view paramsText) {
  auto master = MasterForSubSession("SESSION ADD is not supported");
  if (!master) return;
  LogPrint(eLogDebug, "SAM: Subsession add: ", paramsText);
  auto params = ExtractParams(paramsText);
  const std::string id(params[SAM_PARAM_ID]);
  if (params[SAM_PARAM_STYLE] != SAM_VALUE_STREAM) {
    SendSessionI2PError("Unsupported STYLE");
    return;
  }
  // A missing or unreadable FROM_PORT becomes port 0 and does not fail the command.
  uint16_t port = ReadU16(params[SAM_PARAM_FROM_PORT]).value_or(0);
  auto sub = m_Owner.Own(new SAMSubSession(master, id, eSAMSessionTypeStream, port));
  // AddSession itself decides whether the name is taken. It comes before AddSubSession so that a
  // duplicate name never enters the master's list; the refused subsession is released on return.
  if (!m_Owner.AddSession(sub)) {
    SendMessageReply(SAM_SESSION_CREATE_DUPLICATED_ID, false);
    return;
  }
  master->AddSubSession(id);
  SendSessionCreateReplyOk();
}

void SAMSocket::ProcessSessionRemove(std::string_view paramsText) {
  auto master = MasterForSubSession("SESSION REMOVE is not supported");
  if (!master) return;
  LogPrint(eLogDebug, "SAM: Subsession remove: ", paramsText);
  auto params = ExtractParams(paramsText);
  const std::string id(params[SAM_PARAM_ID]);
  // The master must give up the id before the bridge closes it. This keeps the command from
  // closing, by name, a session that is not a subsession of this master.
  if (!master->RemoveSubSession(id)) {
    SendMessageReply(SAM_SESSION_STATUS_INVALID_KEY, false);
    return;
  }
  m_Owner.CloseSession(id);
  SendSessionCreateReplyOk();
}

// The new pair lives only in the reply: no session is created and nothing is registered.
void SAMSocket::ProcessDestGenerate(std::string_view paramsText) {
  LogPrint(eLogDebug, "SAM: Dest generate");
  auto params = ExtractParams(paramsText);
  uint16_t signatureType = i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1;
  // The Contains test keeps an absent parameter from being logged as an invalid one.
  if (params.Contains(SAM_PARAM_SIGNATURE_TYPE)) signatureType = SignatureTypeOf(params[SAM_PARAM_SIGNATURE_TYPE]);
  uint16_t cryptoType = ReadU16(params[SAM_PARAM_CRYPTO_TYPE]).value_or(0);
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(signatureType, cryptoType, true);
  SendReply(FormatReply(SAM_DEST_REPLY, {keys.GetPublic()->ToBase64(), keys.ToBase64()}), false);
}

// Tries the quickest source first: the destination itself for ME, then a full identity from the
// address book, then a lease set already known, and last a request over the network. Whatever
// finds no branch that returns ends at the invalid key reply.
void SAMSocket::ProcessNamingLookup(std::string_view paramsText) {
  LogPrint(eLogDebug, "SAM: Naming lookup: ", paramsText);
  auto params = ExtractParams(paramsText);
  const std::string name(params[SAM_PARAM_NAME]);
  std::shared_ptr<ClientDestination> dest;
  // A connection without a session uses the shared local destination, so lookups work before
  // SESSION CREATE.
  if (auto session = m_Owner.FindSession(GetSessionName())) dest = session->GetLocalDestination();
  if (!dest) dest = context.GetSharedLocalDestination();
  // ME with no destination at all skips the address book branches and is answered as an invalid
  // key.
  if (name == "ME") {
    if (dest) {
      SendNamingLookupReply(name, dest->GetIdentity());
      return;
    }
  } else if (auto identity = context.GetAddressBook().GetFullAddress(name)) {
    SendNamingLookupReply(name, identity);
    return;
  } else if (auto address = context.GetAddressBook().GetAddress(name); address && dest) {
    // The lookup answers on the destination's thread, the reply is written
    // on the bridge's; the bridge may have gone by then, and the connection
    // too: it is held by the bridge's registry, not by the lookup.
    auto done = [gate = m_Owner.GetGate(), weak = weak_from_this(), name](std::shared_ptr<i2p::data::LeaseSet> ls) {
      gate->Post([weak, name, ls] {
        if (auto self = weak.lock()) self->HandleNamingLookupResult(name, ls);
      });
    };
    if (address->IsIdentHash()) {
      if (auto leaseSet = dest->FindLeaseSet(address->identHash)) {
        SendNamingLookupReply(name, leaseSet->GetIdentity());
        return;
      }
      // The reply now comes from done; without the return that follows, the client would get an
      // invalid key reply as well.
      dest->RequestDestination(address->identHash, done);
      return;
    }
    if (address->blindedPublicKey) {
      dest->RequestDestinationWithEncryptedLeaseSet(address->blindedPublicKey, done);
      return;
    }
  }
  LogPrint(eLogError, "SAM: Naming failed, unknown address ", name);
  SendNamingLookupInvalidKey(name);
}

// Runs from the gate after a network lookup, so the connection may have been terminated in the
// meantime; then nothing is written. An identity that was found is put into the address book
// before the reply. A null lease set means that the lookup failed.
void SAMSocket::HandleNamingLookupResult(const std::string& name, std::shared_ptr<i2p::data::LeaseSet> leaseSet) {
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  if (leaseSet) {
    context.GetAddressBook().InsertFullAddress(leaseSet->GetIdentity());
    SendNamingLookupReply(name, leaseSet->GetIdentity());
    return;
  }
  LogPrint(eLogError, "SAM: Naming lookup failed. LeaseSet for ", name, " not found");
  SendNamingLookupInvalidKey(name);
}

void SAMSocket::SendNamingLookupReply(std::string_view name, std::shared_ptr<const i2p::data::IdentityEx> identity) {
  SendReply(FormatReply(SAM_NAMING_REPLY, {name, identity->ToBase64()}), false);
}

void SAMSocket::SendNamingLookupInvalidKey(std::string_view name) {
  SendReply(FormatReply(SAM_NAMING_REPLY_INVALID_KEY, {name}), false);
}

// The client gets no error line from here; the connection simply ends.
void SAMSocket::UnexpectedMessage(std::string_view command) {
  LogPrint(eLogError, "SAM: Unexpected message ", command);
  Terminate();
}

}  // namespace client
}  // namespace i2p
