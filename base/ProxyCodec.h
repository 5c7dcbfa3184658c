#ifndef BASE_PROXY_CODEC_H
#define BASE_PROXY_CODEC_H

// The bytes of the proxy protocols the router speaks as a client: SOCKS5
// (greeting without authentication, CONNECT and UDP ASSOCIATE requests, the
// reply, the header of relayed UDP datagrams) and HTTP CONNECT. No I/O here:
// the synchronous reseed downloads and the asynchronous transports drive the
// same exchanges over their own sockets, so both see the same bytes and the
// same errors. Errors are the operating system's codes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace i2p {
namespace util {

constexpr uint8_t SOCKS5_VERSION = 5;
constexpr uint8_t SOCKS5_METHOD_NONE = 0;
constexpr uint8_t SOCKS5_COMMAND_CONNECT = 1;
constexpr uint8_t SOCKS5_COMMAND_UDP_ASSOCIATE = 3;
constexpr uint8_t SOCKS5_ATYP_IPV4 = 1;
constexpr uint8_t SOCKS5_ATYP_NAME = 3;
constexpr uint8_t SOCKS5_ATYP_IPV6 = 4;
constexpr size_t SOCKS5_MAX_NAME_SIZE = 255;
constexpr size_t SOCKS5_METHOD_CHOICE_SIZE = 2;
// Version, reply code, reserved, address type and the first address byte:
// enough to know the length of the whole reply.
constexpr size_t SOCKS5_REPLY_HEAD_SIZE = 5;
constexpr size_t SOCKS5_MAX_REPLY_SIZE = 4 + 1 + SOCKS5_MAX_NAME_SIZE + 2;
constexpr size_t SOCKS5_UDP_HEADER_SIZE_V4 = 10;
constexpr size_t SOCKS5_UDP_HEADER_SIZE_V6 = 22;
// A reply head that has not ended by then is refused.
constexpr size_t HTTP_CONNECT_MAX_REPLY_SIZE = 65536;

// One method offered: no authentication.
extern const std::array<uint8_t, 3> SOCKS5_GREETING;

boost::system::error_code ProxyError(int errc);
// The error of a non-zero reply code (general failure, ruleset, network,
// host, refused, TTL, command, address type; any other counts as aborted).
boost::system::error_code Socks5ReplyError(uint8_t code);
// EINVAL unless the proxy chose no authentication; its version byte is not
// looked at.
boost::system::error_code CheckSocks5MethodChoice(const uint8_t* choice);

// A request for an IPv4 or IPv6 address; empty for an address of neither.
std::vector<uint8_t> CreateSocks5Request(uint8_t command, const boost::asio::ip::address& address,
                                         uint16_t port);
// A request by host name; empty for a name longer than 255 bytes.
std::vector<uint8_t> CreateSocks5Request(uint8_t command, const std::string& host, uint16_t port);
// UDP ASSOCIATE from any address and port: the relay then takes the
// datagrams of whatever address the client sends from.
std::vector<uint8_t> CreateSocks5UDPAssociateRequest();

// A reply as far as it has been received. Its bound address is where a
// CONNECT came from, or the relay of a UDP ASSOCIATE.
struct Socks5Reply {
  enum class State {
    eIncomplete,  // `size` bytes are needed in all
    eSucceeded,   // the first `size` bytes are the reply; what follows is not
    eRefused,     // non-zero reply code: error holds its meaning
    eMalformed    // unknown address type or empty bound name: EFAULT
  };
  State state = State::eIncomplete;
  boost::system::error_code error;
  size_t size = SOCKS5_REPLY_HEAD_SIZE;
  uint8_t version = 0, code = 0, addressType = 0;
  boost::asio::ip::address address;  // IPv4 or IPv6 bound address
  std::string host;                  // bound host name
  uint16_t port = 0;
};
Socks5Reply ParseSocks5Reply(const uint8_t* data, size_t len);

// The steps of a client's SOCKS5 exchange, for a driver that does the
// reading and writing: Next() says what to do, Completed() takes how it
// went (transfers are whole or failed), until Next() says done. A socket
// error passes through as it is, except while the rest of a successful
// reply is read: a reply cut there counts as aborted.
class Socks5Exchange {
 public:
  struct Step {
    enum class Kind { eWrite, eRead, eDone } kind = Kind::eDone;
    uint8_t* data = nullptr;  // to write from or read into
    size_t size = 0;
    boost::system::error_code error;  // eDone: the outcome
  };

  // From the greeting: the request goes out once the proxy chose no
  // authentication. A request the builder refused (empty) ends the exchange
  // there with requestError, before anything is written for it.
  static Socks5Exchange FromGreeting(std::vector<uint8_t> request,
                                     boost::system::error_code requestError);
  // The request alone, on a connection already past the method choice; one
  // of 5 bytes or less ends the exchange with ENOBUFS.
  static Socks5Exchange FromRequest(std::vector<uint8_t> request);
  // Only the reply.
  static Socks5Exchange FromReply();

  Step Next();
  void Completed(const boost::system::error_code& ec);
  // Once done with success: the whole reply.
  const Socks5Reply& GetReply() const { return m_Reply; }

 private:
  enum class Stage { eGreeting, eMethodChoice, eRequest, eReplyHead, eReplyRest, eDone };
  Socks5Exchange(Stage first, std::vector<uint8_t> request, boost::system::error_code requestError);
  void Finish(const boost::system::error_code& ec);

  Stage m_Stage;
  std::vector<uint8_t> m_Request;
  boost::system::error_code m_RequestError, m_Result;
  std::array<uint8_t, SOCKS5_MAX_REPLY_SIZE> m_Buffer{};
  Socks5Reply m_Reply;
};

// The header in front of a datagram relayed through a UDP ASSOCIATE: the
// real peer's address and port. Its length (10 or 22), or 0 when buf is too
// small or the address is of neither family.
size_t WriteSocks5UDPHeader(uint8_t* buf, size_t len, const boost::asio::ip::address& address,
                            uint16_t port);
struct Socks5UDPHeader {
  enum class State {
    eValid,               // the datagram's payload starts at `size`
    eShort,               // shorter than the header its address type needs
    eFragmented,          // fragment number other than 0
    eUnknownAddressType
  };
  State state = State::eShort;
  size_t size = 0;
  uint8_t fragment = 0, addressType = 0;
  boost::asio::ip::address address;
  uint16_t port = 0;
};
Socks5UDPHeader ReadSocks5UDPHeader(const uint8_t* buf, size_t len);

enum class HTTPConnectOutcome {
  eSucceeded,  // status 200: the socket now carries the caller's protocol
  eReadError,  // error holds what the socket reported, or why the head was refused
  eMalformed,  // the reply is not an HTTP response head
  eRefused     // any other status: code and status hold it
};

struct HTTPConnectResult {
  HTTPConnectOutcome outcome = HTTPConnectOutcome::eMalformed;
  boost::system::error_code error;
  int code = 0;
  std::string status;
};

HTTPConnectResult HTTPConnectReadError(const boost::system::error_code& ec);

// "CONNECT host:port HTTP/1.1" (an IPv6 literal in brackets) with the
// Proxy-Authorization header when the value is not empty, and the empty line.
std::string CreateHTTPConnectRequest(const std::string& host, uint16_t port,
                                     const std::string& proxyAuthorization);

// Collects the reply head from the pieces that reads give. It never asks for
// more than may belong to the head, so whatever the proxy sends after it
// stays in the socket for the caller's protocol.
class HTTPConnectReplyReader {
 public:
  // How many bytes the next read may take; 0 once done.
  size_t NextReadSize() const;
  // What one read gave: at most NextReadSize() bytes.
  void Add(const char* data, size_t len);
  bool IsDone() const { return m_Ended || m_Head.size() >= HTTP_CONNECT_MAX_REPLY_SIZE; }
  // Once done: the verdict on the head (a head that reached the size limit
  // without ending is a read error with EMSGSIZE).
  HTTPConnectResult GetResult() const;

 private:
  std::string m_Head;
  bool m_Ended = false;
};

}  // namespace util
}  // namespace i2p

#endif
