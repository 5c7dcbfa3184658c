#ifndef PROTOCOLS_SAM_SAM_SOCKET_H
#define PROTOCOLS_SAM_SAM_SOCKET_H

// One TCP connection of the SAM bridge: its greeting, the reading of its
// command lines, its replies, its end, and the control commands (SESSION
// CREATE, ADD and REMOVE, DEST GENERATE, NAMING LOOKUP, PING).
//
// Everything a connection does runs on the bridge's thread; every pending
// operation holds the connection. Other threads read only its role, its
// session name (IsSession) and whether its socket is open. Writes never
// overlap: a write due while another is in progress waits, with a copy of
// its bytes, and goes out after it in order.
//
// SAMSocket.cpp holds the I/O, SAMControl.cpp the control commands.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocols/sam/SAMParser.h"
#include "protocols/sam/SAMProtocol.h"

namespace i2p {
namespace data {
class IdentityEx;
class LeaseSet;
}  // namespace data
namespace client {

class ClientDestination;
class SAMBridge;

enum SAMSocketType : uint32_t {
  eSAMSocketTypeUnknown = 0,  // greeting or greeted, no session or stream yet
  eSAMSocketTypeSession = 1,  // the control connection of a session
  eSAMSocketTypeStream = 2,
  eSAMSocketTypeAcceptor = 3,
  eSAMSocketTypeForward = 4,
  eSAMSocketTypeTerminated = 5
};

class SAMSocket : public std::enable_shared_from_this<SAMSocket>, private SAMCommandHandler {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // An accepted connection; its socket runs on the bridge's loop.
  SAMSocket(SAMBridge& owner, Socket socket);
  ~SAMSocket() override;
  SAMSocket(const SAMSocket&) = delete;
  SAMSocket& operator=(const SAMSocket&) = delete;

  Socket& GetSocket() { return m_Socket; }
  SAMSocketType GetSocketType() const { return m_SocketType; }
  void SetSocketType(SAMSocketType type) { m_SocketType = type; }
  bool IsSession(std::string_view name) const;
  std::string GetSessionName() const;
  int GetVersion() const { return m_Version; }

  void ReceiveHandshake();
  void Receive();
  // Ends the connection: closes its session when it is a session's control
  // connection, closes the socket and leaves the bridge's registry. No
  // reply, no log line; a second call finds nothing left to do.
  void Terminate();
  void TerminateClose() { Terminate(); }

 private:
  using WriteDone = std::function<void(const boost::system::error_code&)>;

  // Greeting
  void HandleHandshakeReceived(const boost::system::error_code& ecode, size_t bytes);
  void HandleHandshakeReplySent(const boost::system::error_code& ecode);
  // Commands
  void HandleMessage(const boost::system::error_code& ecode, size_t bytes);
  void HandleFullBuffer();
  // Replies
  void SendMessageReply(std::string_view text, bool close);
  void SendReply(std::string reply, bool close);
  void SendReplyWithMessage(std::string_view format, std::string_view message);
  void SendSessionI2PError(std::string_view message);
  void SendSessionCreateReplyOk();
  void SendNamingLookupReply(std::string_view name, std::shared_ptr<const data::IdentityEx> identity);
  void SendNamingLookupInvalidKey(std::string_view name);
  // Writes bytes after any write in progress; done runs once it has ended.
  void Write(std::string_view bytes, WriteDone done);
  void WriteNext();
  bool IsAborted(const boost::system::error_code& ecode) const;
  void SetSessionName(std::string_view name);

  // SAMControl.cpp
  void ProcessPing(std::string_view text) override;
  void ProcessSessionCreate(std::string_view params) override;
  void ProcessSessionAdd(std::string_view params) override;
  void ProcessSessionRemove(std::string_view params) override;
  void ProcessDestGenerate(std::string_view params) override;
  void ProcessNamingLookup(std::string_view params) override;
  void ProcessStreamConnect(std::string_view params, std::string_view following) override;
  void ProcessStreamAccept(std::string_view params) override;
  void ProcessStreamForward(std::string_view params) override;
  std::optional<size_t> ProcessDatagramSend(std::string_view params, std::string_view payload) override;
  void UnexpectedMessage(std::string_view command) override;
  // The master session of this connection for SESSION ADD and REMOVE, or
  // none after the error reply.
  std::shared_ptr<class SAMMasterSession> MasterForSubSession(const char* unsupported);
  void ScheduleSessionReadinessCheck();
  void HandleSessionReadinessCheckTimer(const boost::system::error_code& ecode);
  void HandleNamingLookupResult(const std::string& name, std::shared_ptr<data::LeaseSet> leaseSet);
  uint16_t SignatureTypeOf(std::string_view value);

  SAMBridge& m_Owner;
  Socket m_Socket;
  boost::asio::steady_timer m_Timer;
  SAMCommandBuffer m_Buffer;
  std::atomic<SAMSocketType> m_SocketType{eSAMSocketTypeUnknown};
  mutable std::mutex m_SessionNameMutex;  // readers on other threads
  std::string m_SessionName;
  int m_Version = SAM_VERSION_DEFAULT;
  // The write in progress (its bytes, when they are not the command
  // buffer's) and those waiting behind it.
  struct PendingWrite {
    std::string bytes;
    WriteDone done;
  };
  bool m_IsWriting = false;
  std::string m_WritingBytes;
  WriteDone m_WritingDone;
  std::deque<PendingWrite> m_WriteQueue;
};

}  // namespace client
}  // namespace i2p

#endif
