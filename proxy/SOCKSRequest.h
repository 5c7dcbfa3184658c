#ifndef PROXY_SOCKS_REQUEST_H
#define PROXY_SOCKS_REQUEST_H

// The bytes of SOCKS 4, 4a and 5 as the proxy's clients speak them: a
// parser that takes a request in pieces of any size, the check of a
// complete request, and the replies. No I/O here: the connection handler
// writes what the parser asks for and acts on the request it yields.
//
// A version 5 client first offers methods and may then authenticate with a
// user name and password; the parser stops at each point where the proxy
// must answer, and goes on with the next bytes once it is called again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Log.h"

namespace i2p {
namespace proxy {

constexpr size_t SOCKS_BUFFER_SIZE = 8192;
constexpr size_t SOCKS_MAX_NAME_SIZE = 255;
// Version, code, reserved, type, length byte, the longest name and the port.
constexpr size_t SOCKS_REPLY_BUFFER_SIZE = 7 + SOCKS_MAX_NAME_SIZE;

enum authMethods : uint8_t { AUTH_NONE = 0, AUTH_USERPASSWD = 2, AUTH_UNACCEPTABLE = 0xff };
enum cmdTypes : uint8_t { CMD_CONNECT = 1, CMD_BIND = 2, CMD_UDP = 3, CMD_RESOLVE = 0xF0 };
enum addrTypes : uint8_t { ADDR_IPV4 = 1, ADDR_DNS = 3, ADDR_IPV6 = 4 };
enum errTypes : uint8_t {
  SOCKS5_OK = 0,
  SOCKS5_GEN_FAIL = 1,
  SOCKS5_RULE_DENIED = 2,
  SOCKS5_NET_UNREACH = 3,
  SOCKS5_HOST_UNREACH = 4,
  SOCKS5_CONN_REFUSED = 5,
  SOCKS5_TTL_EXPIRED = 6,
  SOCKS5_CMD_UNSUP = 7,
  SOCKS5_ADDR_UNSUP = 8,
  SOCKS4_OK = 90,
  SOCKS4_FAIL = 91,
  SOCKS4_IDENTD_MISSING = 92,
  SOCKS4_IDENTD_DIFFER = 93
};

// Where the parser stands; from 20 on the handler talks to an upstream proxy.
enum state : uint8_t {
  GET_SOCKSV = 0,
  GET_COMMAND = 1,
  GET_PORT = 2,
  GET_IPV4 = 3,
  GET4_IDENT = 4,
  GET4A_HOST = 5,
  GET5_AUTHNUM = 6,
  GET5_AUTH = 7,
  GET5_REQUESTV = 8,
  GET5_GETRSV = 9,
  GET5_GETADDRTYPE = 10,
  GET5_IPV6 = 11,
  GET5_HOST_SIZE = 12,
  GET5_HOST = 13,
  GET5_USERPASSWD = 14,
  GET5_USER_SIZE = 15,
  GET5_USER = 16,
  GET5_PASSWD_SIZE = 17,
  GET5_PASSWD = 18,
  READY = 19,
  UPSTREAM_RESOLVE = 20,
  UPSTREAM_CONNECT = 21,
  UPSTREAM_HANDSHAKE = 22
};

// A host name of at most 255 bytes.
struct SOCKSDnsAddress {
  uint8_t size = 0;
  char value[SOCKS_MAX_NAME_SIZE];
  // false, and nothing added, when the name is full.
  bool push_back(char c) {
    if (size >= SOCKS_MAX_NAME_SIZE) return false;
    value[size++] = c;
    return true;
  }
  // Cut at 255 bytes.
  void SetString(const std::string& s) {
    size = static_cast<uint8_t>(s.size() < SOCKS_MAX_NAME_SIZE ? s.size() : SOCKS_MAX_NAME_SIZE);
    s.copy(value, size);
  }
  std::string GetString() const { return std::string(value, size); }
};

struct SOCKSAddress {
  uint32_t ip = 0;  // host order
  SOCKSDnsAddress dns;
  std::array<uint8_t, 16> ipv6{};
};

// What a client asked for, as far as it has been read.
struct SOCKSRequest {
  uint8_t version = 0;  // 4 or 5
  cmdTypes command = CMD_CONNECT;
  addrTypes addressType = ADDR_IPV4;
  SOCKSAddress address;
  uint32_t socks4Address = 0;  // as the SOCKS4 request gave it, host order
  uint16_t port = 0;
  authMethods auth = AUTH_UNACCEPTABLE;
};

// Where a call of Feed stopped, after `consumed` bytes of those given.
struct SOCKSEvent {
  enum Kind {
    eNeedMore,        // every byte taken; the request goes on
    eChooseAuth,      // answer 5 and the method; AUTH_UNACCEPTABLE: then end
    eUserPasswdDone,  // answer 1, 0
    eComplete,        // the request is whole; what follows it is not the parser's
    eFailed,          // answer the request with code, then end
    eClose            // end without an answer
  };
  Kind kind = eNeedMore;
  size_t consumed = 0;
  uint8_t code = 0;  // eFailed
  authMethods method = AUTH_UNACCEPTABLE;  // eChooseAuth
  // What to log, when not empty.
  LogLevel level = eLogError;
  std::string message;
};

class SOCKSRequestParser {
 public:
  SOCKSRequestParser() { EnterState(GET_SOCKSV); }

  // Takes bytes until the parser must be answered, the request is complete
  // or it fails. After eComplete, eFailed or eClose every further byte
  // ends the connection ("Parse state??").
  SOCKSEvent Feed(const uint8_t* data, size_t len);

  const SOCKSRequest& Request() const { return m_Request; }
  SOCKSRequest& Request() { return m_Request; }
  state GetState() const { return m_State; }
  // The handler's own states (the upstream steps).
  void SetState(state s) { m_State = s; }

 private:
  void EnterState(state s, uint8_t bytes = 1);
  // One byte; the event when it ends the call.
  bool Step(uint8_t c, SOCKSEvent& ev);
  static bool Fail(SOCKSEvent& ev, uint8_t code, std::string message);

  SOCKSRequest m_Request;
  state m_State = GET_SOCKSV;
  uint8_t m_BytesLeft = 1;
  bool m_Ended = false;  // failed or closed: nothing more is parsed
};

// Checks a complete request: only CONNECT, UDP ASSOCIATE and RESOLVE of a
// host name are served. eComplete, or eFailed with the code and message.
SOCKSEvent ValidateSOCKSRequest(const SOCKSRequest& request);

// Whether a name is reached through the overlay.
bool IsOverlayName(const std::string& name);

// The replies, written into buf (at least SOCKS_REPLY_BUFFER_SIZE bytes);
// each gives its length. A code below 90 becomes 91 in version 4; above 8
// becomes 1 in version 5.
size_t GenerateSOCKS4Response(uint8_t* buf, uint8_t code, uint32_t ip, uint16_t port);
// A name ending in ".i2p" is not given back: it is answered as IPv4
// 0.0.0.0, port 0.
size_t GenerateSOCKS5Response(uint8_t* buf, uint8_t code, addrTypes type, const SOCKSAddress& address,
                              uint16_t port);

// "a.b.c.d" as an IPv4 address (host order); false for anything else.
bool ParseDottedIPv4(const std::string& text, uint32_t& ip);

}  // namespace proxy
}  // namespace i2p

#endif
