/*
 * Turns the bytes of a SOCKS request into a SOCKSRequest, checks it and builds the replies. Feed
 * hands each byte to Step, which stores it according to m_State and moves on through EnterState,
 * where the next field is cleared and its byte count set. State and count outlast the call, so a
 * request may be split anywhere. Versions 4 and 5 share the command, port and IPv4 states but
 * visit them in a different order, so these look at the version to find the next one.
 */
#include "proxy/SOCKSRequest.h"

#include <cstring>

namespace i2p {
namespace proxy {

namespace {

std::string Num(unsigned v) { return std::to_string(v); }

// Network order, high byte first: port 443 (0x01bb) is written as 01 bb.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

// Fields of fixed length set their own count and ignore the argument; for the others the caller
// passes the length byte just read. Number fields are zeroed because Step shifts bytes into them.
void SOCKSRequestParser::EnterState(state s, uint8_t bytes) {
  switch (s) {
    case GET_PORT:
      m_Request.port = 0;
      bytes = 2;
      break;
    case GET_IPV4:
      m_Request.addressType = ADDR_IPV4;
      m_Request.address.ip = 0;
      bytes = 4;
      break;
    case GET4_IDENT:
      // Kept apart from the address: Step tests it for the 4a form, and version 4 replies give it
      // back.
      m_Request.socks4Address = m_Request.address.ip;
      break;
    case GET4A_HOST:
    case GET5_HOST:
      m_Request.addressType = ADDR_DNS;
      m_Request.address.dns.size = 0;
      break;
    case GET5_IPV6:
      m_Request.addressType = ADDR_IPV6;
      bytes = 16;
      break;
    default:
      break;
  }
  m_State = s;
  m_BytesLeft = bytes;
}

// Returns true so that Step can end the call with "return Fail(...)".
bool SOCKSRequestParser::Fail(SOCKSEvent& ev, uint8_t code, std::string message) {
  ev.kind = SOCKSEvent::eFailed;
  ev.code = code;
  ev.level = eLogError;
  ev.message = std::move(message);
  return true;
}

SOCKSEvent SOCKSRequestParser::Feed(const uint8_t* data, size_t len) {
  SOCKSEvent ev;
  for (size_t i = 0; i < len; i++) {
    if (Step(data[i], ev)) {
      // Counts the byte that raised the event, so the caller goes on right behind it.
      ev.consumed = i + 1;
      // eComplete is not listed, because the READY state already stops further parsing.
      if (ev.kind == SOCKSEvent::eFailed || ev.kind == SOCKSEvent::eClose ||
          (ev.kind == SOCKSEvent::eChooseAuth && ev.method == AUTH_UNACCEPTABLE))
        m_Ended = true;
      return ev;
    }
  }
  ev.consumed = len;
  return ev;
}

// Counts of bytes to come are single bytes of the request: a count of 0
// moves on at once instead of waiting for 256 bytes.
bool SOCKSRequestParser::Step(uint8_t c, SOCKSEvent& ev) {
  auto& r = m_Request;
  if (m_Ended) {
    ev.kind = SOCKSEvent::eClose;
    return true;
  }
  // Relies on the order of the enum: a new parsing state must be numbered below READY, or its
  // bytes would be refused here.
  if (m_State >= READY) {
    ev.kind = SOCKSEvent::eClose;
    ev.message = "SOCKS: Parse state?? " + Num(m_State);
    return true;
  }
  switch (m_State) {
    case GET_SOCKSV:
      r.version = c;
      if (c == 4) {
        EnterState(GET_COMMAND);
      } else if (c == 5) {
        EnterState(GET5_AUTHNUM);
      } else {
        ev.kind = SOCKSEvent::eClose;
        ev.message = "SOCKS: Rejected invalid version: " + Num(c);
        return true;
      }
      break;
    case GET_COMMAND:
      // BIND is let through and refused by ValidateSOCKSRequest, so the client gets code 7 after
      // its whole request is read. UDP exists only in version 5.
      if (c == CMD_CONNECT || c == CMD_BIND || c == CMD_RESOLVE || (c == CMD_UDP && r.version == 5)) {
        r.command = static_cast<cmdTypes>(c);
        EnterState(r.version == 4 ? GET_PORT : GET5_GETRSV);
      } else {
        return Fail(ev, SOCKS5_GEN_FAIL, "SOCKS: Invalid command: " + Num(c));
      }
      break;
    case GET_PORT:
      r.port = static_cast<uint16_t>((r.port << 8) | c);
      if (--m_BytesLeft == 0) {
        // In version 4 the port comes before the address; in version 5 it is the last field.
        if (r.version == 4) {
          EnterState(GET_IPV4);
        } else {
          m_State = READY;
          ev.kind = SOCKSEvent::eComplete;
          return true;
        }
      }
      break;
    case GET_IPV4:
      r.address.ip = (r.address.ip << 8) | c;
      if (--m_BytesLeft == 0) EnterState(r.version == 4 ? GET4_IDENT : GET_PORT);
      break;
    case GET4_IDENT:
      // Bytes before the zero are dropped and their number is not limited.
      if (c == 0) {
        // 0.0.0.x with x other than 0: SOCKS4a, a name follows
        if ((r.socks4Address & 0xffffff00) == 0 && (r.socks4Address & 0xff)) {
          EnterState(GET4A_HOST);
        } else {
          m_State = READY;
          ev.kind = SOCKSEvent::eComplete;
          return true;
        }
      }
      break;
    case GET4A_HOST:
      if (c == 0) {
        m_State = READY;
        ev.kind = SOCKSEvent::eComplete;
        return true;
      }
      // The 256th byte of a name fails here, as this form has no length byte to bound it.
      if (!r.address.dns.push_back(static_cast<char>(c)))
        return Fail(ev, SOCKS4_FAIL, "SOCKS: v4a req failed: destination is too large");
      break;
    case GET5_AUTHNUM:
      // With no methods offered, r.auth still holds its initial AUTH_UNACCEPTABLE, and Feed ends
      // the parser.
      if (c == 0) {
        ev.kind = SOCKSEvent::eChooseAuth;
        ev.method = r.auth;
        ev.level = eLogWarning;
        ev.message = "SOCKS: v5 authentication negotiation failed";
        return true;
      }
      EnterState(GET5_AUTH, c);
      break;
    case GET5_AUTH:
      // the last acceptable method of the list wins
      if (c == AUTH_NONE)
        r.auth = AUTH_NONE;
      else if (c == AUTH_USERPASSWD)
        r.auth = AUTH_USERPASSWD;
      if (--m_BytesLeft == 0) {
        ev.kind = SOCKSEvent::eChooseAuth;
        ev.method = r.auth;
        if (r.auth == AUTH_UNACCEPTABLE) {
          ev.level = eLogWarning;
          ev.message = "SOCKS: v5 authentication negotiation failed";
        } else {
          // Entered before the event is returned, so the next Feed starts in the right state. An
          // offer of 00 02 leads to the user name and password, 02 00 straight to the request.
          EnterState(r.auth == AUTH_USERPASSWD ? GET5_USERPASSWD : GET5_REQUESTV);
        }
        return true;
      }
      break;
    case GET5_REQUESTV:
      if (c != 5) return Fail(ev, SOCKS5_GEN_FAIL, "SOCKS: v5 rejected unknown request version: " + Num(c));
      EnterState(GET_COMMAND);
      break;
    case GET5_GETRSV:
      if (c != 0) return Fail(ev, SOCKS5_GEN_FAIL, "SOCKS: v5 unknown reserved field: " + Num(c));
      EnterState(GET5_GETADDRTYPE);
      break;
    case GET5_GETADDRTYPE:
      switch (c) {
        case ADDR_IPV4:
          EnterState(GET_IPV4);
          break;
        case ADDR_DNS:
          EnterState(GET5_HOST_SIZE);
          break;
        case ADDR_IPV6:
          EnterState(GET5_IPV6);
          break;
        default:
          return Fail(ev, SOCKS5_GEN_FAIL, "SOCKS: v5 unknown address type: " + Num(c));
      }
      break;
    case GET5_IPV6:
      // The count runs from 16 down to 1, so the index runs from 0 up to 15.
      r.address.ipv6[16 - m_BytesLeft] = c;
      if (--m_BytesLeft == 0) EnterState(GET_PORT);
      break;
    case GET5_HOST_SIZE:
      // Needed for a length of 0 as well: it sets the type to ADDR_DNS and empties the name before
      // the port is read.
      EnterState(GET5_HOST, c);
      if (c == 0) EnterState(GET_PORT);  // an empty name, refused once the request is whole
      break;
    case GET5_HOST:
      r.address.dns.push_back(static_cast<char>(c));  // at most 255 by the count
      if (--m_BytesLeft == 0) EnterState(GET_PORT);
      break;
    case GET5_USERPASSWD:
      // The login exchange has a version of its own, 1 rather than 5.
      if (c != 1)
        return Fail(ev, SOCKS5_GEN_FAIL, "SOCKS: v5 rejected invalid username/password subnegotiation: " + Num(c));
      EnterState(GET5_USER_SIZE);
      break;
    case GET5_USER_SIZE:
      if (c == 0)
        EnterState(GET5_PASSWD_SIZE);
      else
        EnterState(GET5_USER, c);
      break;
    case GET5_USER:
      // neither the user name nor the password is kept: any will do
      if (--m_BytesLeft == 0) EnterState(GET5_PASSWD_SIZE);
      break;
    case GET5_PASSWD_SIZE:
      if (c != 0) {
        EnterState(GET5_PASSWD, c);
        break;
      }
      // An empty password ends the login here, as there is no byte left to wait for.
      EnterState(GET5_REQUESTV);
      ev.kind = SOCKSEvent::eUserPasswdDone;
      return true;
    case GET5_PASSWD:
      if (--m_BytesLeft == 0) {
        EnterState(GET5_REQUESTV);
        ev.kind = SOCKSEvent::eUserPasswdDone;
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

// Starts as a failure, and only the last branch clears it. The command is checked first, so a BIND
// to an IPv4 address gives code 7, not 8.
SOCKSEvent ValidateSOCKSRequest(const SOCKSRequest& r) {
  SOCKSEvent ev;
  ev.kind = SOCKSEvent::eFailed;
  if (r.command != CMD_CONNECT && r.command != CMD_UDP && r.command != CMD_RESOLVE) {
    ev.code = SOCKS5_CMD_UNSUP;
    ev.message = "SOCKS: Unsupported command: " + Num(r.command);
  } else if (r.addressType != ADDR_DNS) {
    ev.code = SOCKS5_ADDR_UNSUP;
    ev.message = r.version == 4 ? "SOCKS: Request with v4a rejected because it's actually SOCKS4"
                                : "SOCKS: v5 unsupported address type: " + Num(r.addressType);
  } else if (r.address.dns.size == 0) {
    ev.code = SOCKS5_ADDR_UNSUP;
    ev.message = "SOCKS: Request with an empty host name rejected";
  } else {
    ev.kind = SOCKSEvent::eComplete;
  }
  return ev;
}

bool IsOverlayName(const std::string& name) {
  // The size test also keeps size() - 4 from wrapping on shorter names.
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".i2p") == 0;
}

size_t GenerateSOCKS4Response(uint8_t* buf, uint8_t code, uint32_t ip, uint16_t port) {
  buf[0] = 0;
  buf[1] = code < SOCKS4_OK ? uint8_t(SOCKS4_FAIL) : code;
  Put16(buf + 2, port);
  Put32(buf + 4, ip);
  return 8;
}

// Returns the length written: 10 bytes for IPv4, 22 for IPv6 and 7 plus the name for a host, so 18
// for "example.com". The longest name gives 262, exactly SOCKS_REPLY_BUFFER_SIZE.
size_t GenerateSOCKS5Response(uint8_t* buf, uint8_t code, addrTypes type, const SOCKSAddress& address,
                              uint16_t port) {
  // an overlay name is not for the client to see
  const bool hideName = type == ADDR_DNS && IsOverlayName(address.dns.GetString());
  buf[0] = 5;
  buf[1] = code > SOCKS5_ADDR_UNSUP ? uint8_t(SOCKS5_GEN_FAIL) : code;
  buf[2] = 0;
  buf[3] = hideName ? ADDR_IPV4 : type;
  size_t at = 4;
  if (hideName) {
    Put32(buf + at, 0);
    at += 4;
    port = 0;
  } else if (type == ADDR_DNS) {
    buf[at++] = address.dns.size;
    memcpy(buf + at, address.dns.value, address.dns.size);
    at += address.dns.size;
  } else if (type == ADDR_IPV6) {
    memcpy(buf + at, address.ipv6.data(), 16);
    at += 16;
  } else {
    Put32(buf + at, address.ip);
    at += 4;
  }
  Put16(buf + at, port);
  return at + 2;
}

bool ParseDottedIPv4(const std::string& text, uint32_t& ip) {
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; part++) {
    if (part && (at >= text.size() || text[at++] != '.')) return false;
    unsigned n = 0;
    size_t digits = 0;
    // Three digits at most keep n below 1000. In "1234" the fourth digit is left over and fails as
    // a missing dot or as trailing text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
      n = n * 10 + unsigned(text[at++] - '0');
      digits++;
    }
    if (!digits || n > 255) return false;
    value = (value << 8) | n;
  }
  if (at != text.size()) return false;
  ip = value;
  return true;
}

}  // namespace proxy
}  // namespace i2p
