/*
 * Drives one client connection as a chain of asynchronous steps. Receive cuts a line out of the
 * buffer, HandleReceivedLine finds its handler in the channel's table, and the handler's reply
 * starts a write whose completion calls Receive again. A handler must therefore send one reply or
 * close the connection: with none the chain stops, with two the writes overlap on the shared send
 * buffer. Most setting commands only fill members; "start" turns them into a destination with
 * tunnels or a proxy, registered with the channel under the nickname so that other connections can
 * find it.
 */
#include "protocols/bob/BOBCommandSession.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "client/I2PService.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "data/Identity.h"
#include "protocols/bob/BOBCommandChannel.h"
#include "protocols/bob/BOBDestination.h"
#include "protocols/bob/BOBPing.h"
#include "protocols/bob/BOBStatus.h"

namespace i2p {
namespace client {

using boost::asio::ip::tcp;

namespace {

// The handlers get the operand as characters and a length; an empty one
// may come without characters.
std::string_view Operand(const char* operand, size_t len) { return len ? std::string_view(operand, len) : std::string_view(); }

bool IsIPAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// The signing types new keys can be made for.
bool CanMakeKeys(int type) {
  using namespace i2p::crypto;
  // The number comes straight from the client, and "newkeys" narrows it to 16 bits afterwards.
  // Anything outside the list has to be stopped here: 65537 would turn into 1 in that cast.
  switch (type) {
    case SIGNING_KEY_TYPE_DSA_SHA1:
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
    case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
    case SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA:
    case SIGNING_KEY_TYPE_GOST_GOSTR3411512_GOSTR3410TC26A512:
    case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The socket is held by pointer so that Detach can destroy it while the session lives on. The
// session itself must already be owned by a shared_ptr when SendVersion is called, because Send
// uses shared_from_this.
BOBCommandSession::BOBCommandSession(BOBCommandChannel& owner, tcp::socket socket)
    : m_Owner(owner),
      m_Environment(owner.GetEnvironment()),
      m_Socket(std::make_unique<tcp::socket>(std::move(socket))) {}

// May run on a destination's thread (a late reply held it last); it touches
// neither the channel nor the channel's service, except through a socket
// that the channel's stop has not taken away.
BOBCommandSession::~BOBCommandSession() = default;

// Connection

void BOBCommandSession::SendVersion() {
  // Only queued here; the OK behind it carries both lines out in one write, and the completion of
  // that write starts the reading.
  SendRaw("BOB 00.00.10");
  SendReplyOK();
}

// Pending operations end with operation_aborted and then release their hold on the session. The
// mutex is not recursive, so this must not be called with it held. Calling it again, or after
// Detach, does no harm.
void BOBCommandSession::Terminate() {
  std::lock_guard<std::mutex> l(m_SocketMutex);
  // Keeps a write that completes after this from going on to read the next line.
  m_IsOpen = false;
  if (m_Socket) {
    boost::system::error_code ignored;
    m_Socket->close(ignored);
  }
}

void BOBCommandSession::Detach() {
  std::shared_ptr<BOBPing> ping;
  {
    std::lock_guard<std::mutex> l(m_SocketMutex);
    m_IsOpen = false;
    if (m_Socket) {
      boost::system::error_code ignored;
      m_Socket->close(ignored);
      m_Socket.reset();
    }
    // Only the pointer is taken under the lock. The cancelling waits until the lock is released,
    // so that nothing it sets off can deadlock on this mutex.
    ping = m_PendingPing.lock();
  }
  if (ping) ping->CancelOnItsThread();
}

// A line waiting behind the last one runs before anything more is read.
void BOBCommandSession::Receive() {
  auto scan = ScanBOBLine(std::string_view(m_ReceiveBuffer, m_ReceivedLength));
  if (scan.status == BOBLineScan::eLine) {
    // The line is copied because the memmove below overwrites its bytes. The operand a handler
    // gets points into this copy and dies with it, so a handler that replies later must keep its
    // own copy.
    std::string line(m_ReceiveBuffer, scan.length);
    // With "quiet" and "list" received together, 11 bytes including the line feeds, the first pass
    // consumes 6 and moves the other 5 to the front. The regions may overlap, hence memmove.
    m_ReceivedLength -= scan.consumed;
    std::memmove(m_ReceiveBuffer, m_ReceiveBuffer + scan.consumed, m_ReceivedLength);
    HandleReceivedLine(line);
    // No read is started here: the handler's reply does that once it has been written.
    return;
  }
  if (scan.status == BOBLineScan::eTooLong) {
    LogPrint(eLogError, "BOB: Command channel read error: no line feed within ", BOB_COMMAND_BUFFER_SIZE, " bytes");
    Terminate();
    return;
  }
  // The socket is gone after Detach. The chain ends here, and the session goes with its last
  // holder.
  if (!m_Socket) return;
  // New bytes go behind the unfinished line already in the buffer. The captured pointer keeps the
  // session alive for as long as the read is pending.
  m_Socket->async_read_some(
      boost::asio::buffer(m_ReceiveBuffer + m_ReceivedLength, BOB_COMMAND_BUFFER_SIZE - m_ReceivedLength),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
        self->HandleReceived(ec, count);
      });
}

void BOBCommandSession::HandleReceived(const boost::system::error_code& ec, size_t count) {
  if (ec) {
    LogPrint(eLogError, "BOB: Command channel read error: ", ec.message());
    // An aborted read means that this side has closed the socket already. A client that hangs up
    // arrives here as an error too, and is closed.
    if (ec != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  m_ReceivedLength += count;
  // The whole buffer is scanned again, so a line may arrive in parts: "sta" followed by "tus a"
  // and a line feed runs as one command.
  Receive();
}

void BOBCommandSession::HandleReceivedLine(std::string_view line) {
  auto words = SplitBOBLine(line);
  // The table holds pointers to member functions, so one table serves all connections. An unknown
  // word is answered, and the connection goes on.
  const auto& handlers = m_Owner.GetCommandHandlers();
  auto it = handlers.find(words.command);
  if (it == handlers.end()) {
    LogPrint(eLogError, "BOB: Unknown command ", words.command);
    SendReplyError("unknown command");
    return;
  }
  // A command that fails in a way it does not answer (a number operand
  // that is none, a listener that cannot be bound) ends this connection
  // without a reply; the others go on.
  try {
    (this->*(it->second))(words.operand.data(), words.operand.size());
  } catch (std::exception& e) {
    LogPrint(eLogError, "BOB: Runtime exception: ", e.what());
    Terminate();
  }
}

void BOBCommandSession::SendReplyOK(std::string_view text) {
  // Appended, not assigned: lines queued by SendRaw must go out ahead of the OK. Without a text
  // the reply is a bare "OK" with no trailing space.
  m_SendBuffer += "OK";
  if (!text.empty()) m_SendBuffer.append(" ").append(text);
  m_SendBuffer += '\n';
  Send();
}

void BOBCommandSession::SendReplyOK(std::initializer_list<std::string_view> pieces) {
  m_SendBuffer += "OK";
  if (pieces.size()) m_SendBuffer += ' ';
  // The pieces are joined without separators, so callers put the spaces in themselves: "option ",
  // "a", " set to ", "b" gives "OK option a set to b".
  for (auto piece : pieces) m_SendBuffer.append(piece);
  m_SendBuffer += '\n';
  Send();
}

void BOBCommandSession::SendReplyError(std::string_view text) {
  m_SendBuffer.append("ERROR ").append(text);
  m_SendBuffer += '\n';
  Send();
}

void BOBCommandSession::SendRaw(std::string_view text) {
  m_SendBuffer.append(text);
  m_SendBuffer += '\n';
}

// The reply is written whole, however long ("list" of many nicknames).
void BOBCommandSession::Send() {
  // A late reply comes from another thread, so the lock keeps Detach from destroying the socket
  // between the check and the start of the write. The completion handler is not run from inside
  // async_write, so it can take the mutex again in Terminate.
  std::lock_guard<std::mutex> l(m_SocketMutex);
  if (!m_Socket) return;  // the channel has stopped
  // The write only refers to m_SendBuffer. Nothing may change the string until HandleSent has
  // cleared it.
  boost::asio::async_write(*m_Socket, boost::asio::buffer(m_SendBuffer),
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
                             self->HandleSent(ec, count);
                           });
}

void BOBCommandSession::HandleSent(const boost::system::error_code& ec, size_t) {
  if (ec) {
    LogPrint(eLogError, "BOB: Command channel send error: ", ec.message());
    if (ec != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  // This must come before Receive, which may at once run a waiting line and put that command's
  // reply into the same buffer.
  m_SendBuffer.clear();
  // "quit" clears the flag before it replies, so its answer is written in full before the
  // connection closes.
  if (m_IsOpen)
    Receive();
  else
    Terminate();
}

// Status lines

bool BOBCommandSession::HasKeys() const { return !m_Keys.GetPublic()->GetIdentHash().IsZero(); }

// The destination may be null only when the session's own values are used; otherwise it is read
// without a check.
std::string BOBCommandSession::BuildStatusLine(bool useSessionValues,
                                               const std::shared_ptr<BOBDestination>& destination) const {
  BOBStatusFields f;
  if (useSessionValues) {
    f.nickname = m_Nickname;
    f.quiet = m_IsQuiet;
    f.inhost = m_InHost;
    f.outhost = m_OutHost;
    f.inport = m_InPort;
    f.outport = m_OutPort;
  } else {
    f.nickname = destination->GetNickname();
    f.quiet = destination->GetQuiet();
    f.inhost = destination->GetInHost();
    f.outhost = destination->GetOutHost();
    f.inport = destination->GetInPort();
    f.outport = destination->GetOutPort();
  }
  f.starting = destination && !destination->IsRunning();
  f.running = destination && destination->IsRunning();
  f.keys = destination != nullptr;
  // Proxies are kept by the channel under the nickname, not in the destination, so they need this
  // separate lookup.
  if (auto proxy = m_Owner.GetProxy(f.nickname)) {
    f.proxyType = proxy->type == BOBTunnelType::eSocks ? "SOCKS" : "HTTPPROXY";
    f.proxyStart = true;
  }
  return BuildBOBStatusLine(f);
}

// Commands

void BOBCommandSession::ZapCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: zap");
  // No reply is sent, so nothing continues the chain and the closing ends it.
  Terminate();
}

void BOBCommandSession::QuitCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: quit");
  // Must be set before the reply. Lines the client sent behind "quit" are then left unread.
  m_IsOpen = false;
  SendReplyOK("Bye!");
}

void BOBCommandSession::StartCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: start ", m_Nickname);
  // All checks come before anything is made, so a refused "start" leaves neither a destination nor
  // a tunnel behind.
  if (m_IsActive) {
    SendReplyError("tunnel is active");
    return;
  }
  if (!HasKeys()) {
    SendReplyError("Keys must be set.");
    return;
  }
  // Zero counts as an unset port. This refuses only the case where none of the three is set; what
  // each tunnel needs is tested again below.
  if (!m_InPort && m_OutHost.empty() && !m_OutPort) {
    SendReplyError("(inhost):inport or outhost:outport must be set.");
    return;
  }
  if (!m_InHost.empty() && !IsIPAddress(m_InHost)) {
    SendReplyError("inhost must be a valid IPv4 address.");
    return;
  }
  if (!m_OutHost.empty() && !IsIPAddress(m_OutHost)) {
    SendReplyError("outhost must be a IPv4 address.");
    return;
  }
  // "stop" keeps the destination, so a later "start" uses it again. Keys and options are read only
  // when it is made; hosts and ports are taken from the session anew for the tunnels.
  if (!m_CurrentDestination) {
    auto local = m_Environment->CreateDestination(m_Keys, m_Options);
    m_CurrentDestination = std::make_shared<BOBDestination>(m_Environment, local, m_Nickname, m_InHost, m_OutHost,
                                                            m_InPort, m_OutPort, m_IsQuiet);
    m_Owner.AddMadeDestination(m_CurrentDestination);
    m_Owner.AddDestination(m_Nickname, m_CurrentDestination);
  }
  if (m_TunnelType) {
    // On this path the destination's own Start is not called, so its IsRunning stays false;
    // "getnick" asks for a proxy as well for that reason.
    StartProxy(*m_TunnelType);
  } else {
    // Tunnels have to exist before Start, which starts only those it finds.
    if (m_InPort) m_CurrentDestination->CreateInboundTunnel(m_InPort, m_InHost);
    if (m_OutPort && !m_OutHost.empty()) m_CurrentDestination->CreateOutboundTunnel(m_OutHost, m_OutPort, m_IsQuiet);
    m_CurrentDestination->Start();
  }
  SendReplyOK("Tunnel starting");
  // Setting this after the reply is early enough: the write's completion runs on the channel's
  // thread, so the next command cannot be read before this handler returns.
  m_IsActive = true;
}

// A proxy that cannot be made or started is reported; "start" answers all
// the same, and the nickname has no proxy then.
void BOBCommandSession::StartProxy(BOBTunnelType type) {
  const bool socks = type == BOBTunnelType::eSocks;
  auto destination = m_CurrentDestination->GetLocalDestination();
  try {
    std::shared_ptr<I2PService> proxy;
    if (socks)
      proxy = m_Environment->MakeSocksProxy(
          SocksProxySettings{m_Nickname, m_InHost, m_InPort, false, m_OutHost, m_OutPort}, destination);
    else
      proxy = m_Environment->MakeHttpProxy(HttpProxySettings{m_Nickname, m_InHost, m_InPort, m_OutHost, true, true},
                                           destination);
    // Started before it is registered, so a proxy whose Start throws is not recorded under the
    // nickname.
    proxy->Start();
    m_Owner.SetProxy(m_Nickname, std::move(proxy), type);
  } catch (std::exception& e) {
    LogPrint(eLogCritical, socks ? "Clients: Exception in SOCKS Proxy: " : "Clients: Exception in HTTP Proxy: ",
             e.what());
    i2p::log::ThrowFatal(socks ? "Unable to start SOCKS Proxy at " : "Unable to start HTTP Proxy at ", m_InHost, ":",
                         m_InPort, ": ", e.what());
  }
}

void BOBCommandSession::StopCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: stop ", m_Nickname);
  if (!m_IsActive) {
    SendReplyError("tunnel is inactive");
    return;
  }
  // Looked up by name, because another connection may have removed the destination meanwhile. The
  // session becomes inactive either way.
  if (auto destination = m_Owner.FindDestination(m_Nickname)) {
    destination->StopTunnels();
    SendReplyOK("Tunnel stopping");
    // For a nickname that runs a proxy this is the step that matters, since StopTunnels finds no
    // tunnels there.
    m_Owner.RemoveProxy(m_Nickname);
  } else {
    SendReplyError("tunnel not found");
  }
  m_IsActive = false;
}

void BOBCommandSession::SetNickCommandHandler(const char* operand, size_t len) {
  auto nickname = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: setnick ", nickname);
  if (nickname.empty()) {
    SendReplyError("no nickname has been set");
    return;
  }
  // A name already in the channel's table is refused here; "getnick" is the way to take over an
  // existing one.
  if (m_Owner.FindDestination(nickname)) {
    SendReplyError("tunnel is active");
    return;
  }
  m_Nickname = nickname;
  SendReplyOK({"Nickname set to ", m_Nickname});
}

void BOBCommandSession::GetNickCommandHandler(const char* operand, size_t len) {
  auto nickname = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: getnick ", nickname);
  if (nickname.empty()) {
    SendReplyError("no nickname has been set");
    return;
  }
  // Assigned even when nothing is found, which drops the destination held before.
  m_CurrentDestination = m_Owner.FindDestination(nickname);
  if (m_CurrentDestination) {
    // Only the keys, the active state and the name are taken over. Hosts, ports and options remain
    // this session's own.
    m_Keys = m_CurrentDestination->GetKeys();
    m_IsActive = m_CurrentDestination->IsRunning() || m_Owner.GetProxy(nickname);
    m_Nickname = nickname;
  }
  // Also true for a name that was set but not yet started: after "setnick a", "getnick a" answers
  // OK, while "getnick b" is an error and leaves the nickname at a.
  if (m_Nickname == nickname)
    SendReplyOK({"Nickname set to ", m_Nickname});
  else
    SendReplyError("no nickname has been set");
}

void BOBCommandSession::NewkeysCommandHandler(const char* operand, size_t len) {
  LogPrint(eLogDebug, "BOB: newkeys");
  // Used without an operand, and also when the operand is no number: "newkeys abc" logs a warning
  // and makes Ed25519 keys.
  int type = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519;
  if (len) {
    // one beyond a 32-bit number is not caught: it ends the connection
    try {
      type = ParseBOBNumber(Operand(operand, len));
    } catch (std::invalid_argument& e) {
      LogPrint(eLogWarning, "BOB: Error on newkeys: ", e.what());
    }
  }
  if (!CanMakeKeys(type)) {
    SendReplyError("unsupported signature type");
    return;
  }
  // Reached only with an accepted type, so a refused one leaves the earlier keys in place.
  m_Keys = data::PrivateKeys::CreateRandomKeys(static_cast<uint16_t>(type), i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
  SendReplyOK(m_Keys.GetPublic()->ToBase64());
}

void BOBCommandSession::GetkeysCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: getkeys");
  if (!HasKeys()) {
    SendReplyError("keys are not set");
    return;
  }
  // The reply holds the private part as well, unlike that of "getdest".
  SendReplyOK(m_Keys.ToBase64());
}

void BOBCommandSession::SetkeysCommandHandler(const char* operand, size_t len) {
  LogPrint(eLogDebug, "BOB: setkeys");  // private keys stay out of the log
  // Parsed into a local first, so an invalid operand does not damage the keys already set.
  data::PrivateKeys keys;
  if (len && keys.FromBase64(Operand(operand, len))) {
    m_Keys = keys;
    SendReplyOK(m_Keys.GetPublic()->ToBase64());
  } else {
    SendReplyError("invalid keys");
  }
}

void BOBCommandSession::GetdestCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: getdest");
  if (!HasKeys()) {
    SendReplyError("keys are not set");
    return;
  }
  SendReplyOK(m_Keys.GetPublic()->ToBase64());
}

namespace {

// A port operand: ERROR for one out of range; one that is no number throws.
bool ReadPort(std::string_view operand, uint16_t& port) {
  int value = ParseBOBNumber(operand);
  // Checked as an int, before the narrowing: 65536 would become port 0 and -1 would become 65535.
  // The port keeps its old value when this fails.
  if (value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

void BOBCommandSession::OuthostCommandHandler(const char* operand, size_t len) {
  auto host = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: outhost ", host);
  if (host.empty()) {
    SendReplyError("empty outhost");
    return;
  }
  // Stored as given; whether it is an address is checked only by "start".
  m_OutHost = host;
  SendReplyOK("outhost set");
}

void BOBCommandSession::OutportCommandHandler(const char* operand, size_t len) {
  auto port = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: outport ", port);
  if (port.empty()) {
    SendReplyError("empty outport");
    return;
  }
  // Zero is in range and makes the port unset again, so "start" then makes no outbound tunnel.
  if (!ReadPort(port, m_OutPort)) {
    SendReplyError("port out of range");
    return;
  }
  SendReplyOK("outbound port set");
}

void BOBCommandSession::InhostCommandHandler(const char* operand, size_t len) {
  auto host = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: inhost ", host);
  // As an empty operand is refused, a host once set can be replaced but not returned to unset.
  if (host.empty()) {
    SendReplyError("empty inhost");
    return;
  }
  m_InHost = host;
  SendReplyOK("inhost set");
}

void BOBCommandSession::InportCommandHandler(const char* operand, size_t len) {
  auto port = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: inport ", port);
  if (port.empty()) {
    SendReplyError("empty inport");
    return;
  }
  // The port is used for the inbound tunnel or, with a tunnel type set, for the proxy to listen
  // on.
  if (!ReadPort(port, m_InPort)) {
    SendReplyError("port out of range");
    return;
  }
  SendReplyOK("inbound port set");
}

// Whatever the operand says, and for good: nothing clears it.
void BOBCommandSession::QuietCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: quiet");
  if (m_Nickname.empty()) {
    SendReplyError("no nickname has been set");
    return;
  }
  // The flag is handed over when "start" makes the destination and its outbound tunnel, so a
  // change while active would not reach them.
  if (m_IsActive) {
    SendReplyError("tunnel is active");
    return;
  }
  m_IsQuiet = true;
  SendReplyOK("Quiet set");
}

void BOBCommandSession::ClearCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: clear");
  // The name is needed for the deletion, so it is cleared only afterwards.
  m_Owner.DeleteDestination(m_Nickname);
  m_Nickname.clear();
  SendReplyOK("cleared");
}

void BOBCommandSession::ListCommandHandler(const char*, size_t) {
  LogPrint(eLogDebug, "BOB: list");
  const auto& destinations = m_Owner.GetDestinations();
  for (const auto& [nickname, destination] : destinations) SendRaw(BuildStatusLine(false, destination));
  // Adds the session's own nickname if it is not registered yet; the count check avoids a second
  // line for one that is. With a and b registered and c set here, three lines precede the OK.
  if (!m_Nickname.empty() && !destinations.count(m_Nickname)) SendRaw(BuildStatusLine(true, m_CurrentDestination));
  SendReplyOK("Listing done");
}

// The value is not logged: it may be a key.
void BOBCommandSession::OptionCommandHandler(const char* operand, size_t len) {
  auto option = Operand(operand, len);
  // The first equals sign separates: "a=b=c" sets a to "b=c".
  auto eq = option.find('=');
  LogPrint(eLogDebug, "BOB: option ", option.substr(0, eq));
  if (eq == std::string_view::npos) {
    SendReplyError("malformed");
    return;
  }
  auto key = option.substr(0, eq), value = option.substr(eq + 1);
  // Takes effect when "start" next makes a destination; one that exists already is not changed.
  m_Options.Set(key, value);
  SendReplyOK({"option ", key, " set to ", value});
}

void BOBCommandSession::StatusCommandHandler(const char* operand, size_t len) {
  auto nickname = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: status ", nickname);
  // A registered destination comes first, so its values are shown even where this session's
  // settings differ.
  if (auto destination = m_Owner.FindDestination(nickname)) {
    SendReplyOK(BuildStatusLine(false, destination));
    return;
  }
  // The test for empty is needed because an empty operand would otherwise match a nickname that
  // was never set.
  if (nickname.empty() || nickname != m_Nickname) {
    SendReplyError("no nickname has been set");
    return;
  }
  SendReplyOK(BuildStatusLine(true, nullptr));
}

void BOBCommandSession::HelpCommandHandler(const char* operand, size_t len) {
  auto command = Operand(operand, len);
  const auto& help = m_Owner.GetHelpStrings();
  if (!command.empty()) {
    auto it = help.find(command);
    if (it != help.end())
      SendReplyOK(it->second);
    else
      SendReplyError("No such command");
    return;
  }
  // Without an operand the reply is a single line, each name preceded by a space.
  std::string list = "COMMANDS:";
  for (const auto& [name, text] : help) list.append(" ").append(name);
  SendReplyOK(list);
}

void BOBCommandSession::SetTunnelTypeCommandHandler(const char* operand, size_t len) {
  auto type = Operand(operand, len);
  LogPrint(eLogDebug, "BOB: settunneltype ", type);
  if (type == "socks") {
    m_TunnelType = BOBTunnelType::eSocks;
    SendReplyOK("tunnel type set to SOCKS");
  } else if (type == "httpproxy") {
    m_TunnelType = BOBTunnelType::eHttpProxy;
    SendReplyOK("tunnel type set to HTTP proxy");
  } else {
    // Any other word also drops an earlier choice, so the next "start" makes plain tunnels again.
    // The comparison is exact: "SOCKS" ends up here.
    m_TunnelType.reset();
    SendReplyError("no tunnel type has been set");
  }
}

}  // namespace client
}  // namespace i2p
