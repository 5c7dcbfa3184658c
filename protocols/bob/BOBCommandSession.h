#ifndef PROTOCOLS_BOB_BOB_COMMAND_SESSION_H
#define PROTOCOLS_BOB_BOB_COMMAND_SESSION_H

// One connection of the BOB command channel: it reads a line, runs its
// command, writes the command's reply and only then reads the next line
// (bytes behind a line wait in the receive buffer for it). The settings a
// client builds up (nickname, keys, hosts, ports, quiet, options, tunnel
// type) live here and stay when the nickname changes; every "start" uses
// them.
//
// Threads: everything runs on the channel's thread ("BOB") except the late
// replies of "lookup" and "ping", which are written from the working
// destination's thread while the connection has nothing else outstanding.
// The channel's stop takes the socket away from both (Detach).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/Mapping.h"
#include "data/PrivateKeys.h"
#include "protocols/bob/BOBEnvironment.h"
#include "protocols/bob/BOBLine.h"

namespace i2p {
namespace data {
class LeaseSet;
}
namespace client {

class BOBCommandChannel;
class BOBDestination;
class BOBPing;

class BOBCommandSession : public std::enable_shared_from_this<BOBCommandSession> {
 public:
  BOBCommandSession(BOBCommandChannel& owner, boost::asio::ip::tcp::socket socket);
  ~BOBCommandSession();
  BOBCommandSession(const BOBCommandSession&) = delete;
  BOBCommandSession& operator=(const BOBCommandSession&) = delete;

  // The greeting, then the first line is read.
  void SendVersion();
  // Closes the connection; nothing more is read or written.
  void Terminate();
  // For the channel's stop: the socket is closed and let go (its I/O
  // service is about to end), and a pending ping settles without reply.
  void Detach();

  // The command handlers (the channel's command table).
  void ZapCommandHandler(const char* operand, size_t len);
  void QuitCommandHandler(const char* operand, size_t len);
  void StartCommandHandler(const char* operand, size_t len);
  void StopCommandHandler(const char* operand, size_t len);
  void SetNickCommandHandler(const char* operand, size_t len);
  void GetNickCommandHandler(const char* operand, size_t len);
  void NewkeysCommandHandler(const char* operand, size_t len);
  void GetkeysCommandHandler(const char* operand, size_t len);
  void SetkeysCommandHandler(const char* operand, size_t len);
  void GetdestCommandHandler(const char* operand, size_t len);
  void OuthostCommandHandler(const char* operand, size_t len);
  void OutportCommandHandler(const char* operand, size_t len);
  void InhostCommandHandler(const char* operand, size_t len);
  void InportCommandHandler(const char* operand, size_t len);
  void QuietCommandHandler(const char* operand, size_t len);
  // BOBLookup.cpp: these may reply later, from the working destination's thread.
  void LookupCommandHandler(const char* operand, size_t len);
  void LookupLocalCommandHandler(const char* operand, size_t len);
  void PingCommandHandler(const char* operand, size_t len);
  void ClearCommandHandler(const char* operand, size_t len);
  void ListCommandHandler(const char* operand, size_t len);
  void OptionCommandHandler(const char* operand, size_t len);
  void StatusCommandHandler(const char* operand, size_t len);
  void HelpCommandHandler(const char* operand, size_t len);
  void SetTunnelTypeCommandHandler(const char* operand, size_t len);

 private:
  void Receive();
  void HandleReceived(const boost::system::error_code& ec, size_t count);
  // One line, its line feed removed: its command runs.
  void HandleReceivedLine(std::string_view line);
  void SendReplyOK(std::string_view text = {});
  void SendReplyOK(std::initializer_list<std::string_view> pieces);
  void SendReplyError(std::string_view text);
  // A data line that the next reply carries out.
  void SendRaw(std::string_view text);
  void Send();
  void HandleSent(const boost::system::error_code& ec, size_t count);

  bool HasKeys() const;
  // From the session's own values, or from destination's.
  std::string BuildStatusLine(bool useSessionValues, const std::shared_ptr<BOBDestination>& destination) const;
  void StartProxy(BOBTunnelType type);
  // BOBLookup.cpp
  std::shared_ptr<ClientDestination> GetWorkingDestination() const;
  std::shared_ptr<ClientDestination> PrepareLookup(const std::string& name, std::string_view emptyError,
                                                   std::shared_ptr<const Address>& address);
  void SendPing(std::shared_ptr<const data::LeaseSet> leaseSet);

  BOBCommandChannel& m_Owner;
  const std::shared_ptr<BOBEnvironment> m_Environment;
  // Guards the socket's life against the channel's stop, and what a late
  // reply touches besides the buffers.
  std::mutex m_SocketMutex;
  std::unique_ptr<boost::asio::ip::tcp::socket> m_Socket;
  std::weak_ptr<BOBPing> m_PendingPing;
  char m_ReceiveBuffer[BOB_COMMAND_BUFFER_SIZE];
  size_t m_ReceivedLength = 0;
  std::string m_SendBuffer;
  bool m_IsOpen = true;
  bool m_IsQuiet = false;
  bool m_IsActive = false;
  std::string m_Nickname, m_InHost, m_OutHost;
  uint16_t m_InPort = 0, m_OutPort = 0;
  data::PrivateKeys m_Keys;
  util::Mapping m_Options;
  std::shared_ptr<BOBDestination> m_CurrentDestination;
  std::optional<BOBTunnelType> m_TunnelType;
};

}  // namespace client
}  // namespace i2p

#endif
