/*
 * Builds and parses the messages a client exchanges with a SOCKS5 or HTTP CONNECT proxy, without
 * doing any input or output itself. Socks5Exchange is a state machine: the caller asks Next for a
 * read or write, performs it in full, reports the outcome to Completed, and repeats until the step
 * is eDone. HTTPConnectReplyReader works in a similar way, with NextReadSize and Add in a loop and
 * GetResult at the end. The remaining functions encode requests, decode replies, handle the header
 * in front of relayed UDP datagrams, and express proxy failures as system error codes.
 */
#include "base/ProxyCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/HTTP.h"

namespace i2p {
namespace util {

namespace {

constexpr size_t SOCKS5_REQUEST_HEAD_SIZE = 4;  // version, command, reserved, address type

// Ports travel high byte first: 8080 is 0x1F90 and goes out as 0x1F, 0x90.
void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

uint16_t GetPort(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::vector<uint8_t> RequestHead(uint8_t command, uint8_t addressType) {
  return {SOCKS5_VERSION, command, 0, addressType};
}

// The address of the given type at p (whose bytes are there).
boost::asio::ip::address ReadAddress(uint8_t addressType, const uint8_t* p) {
  if (addressType == SOCKS5_ATYP_IPV4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p, b.size());
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, b.size());
  return boost::asio::ip::address_v6(b);
}

}  // namespace

const std::array<uint8_t, 3> SOCKS5_GREETING = {SOCKS5_VERSION, 1, SOCKS5_METHOD_NONE};

// Wraps an errno value in the system category, so proxy failures have the same form as errors from
// the socket calls.
boost::system::error_code ProxyError(int errc) {
  return boost::system::error_code(errc, boost::system::system_category());
}

// Meant for nonzero codes, since 0 means success in a reply. Codes the protocol does not assign, 9
// and up, become ECONNABORTED.
boost::system::error_code Socks5ReplyError(uint8_t code) {
  switch (code) {
    case 1: return ProxyError(EACCES);        // general server failure
    case 2: return ProxyError(EPERM);         // not allowed by ruleset
    case 3: return ProxyError(ENETUNREACH);
    case 4: return ProxyError(EHOSTUNREACH);
    case 5: return ProxyError(ECONNREFUSED);
    case 6: return ProxyError(ETIMEDOUT);     // TTL expired
    case 7: return ProxyError(EOPNOTSUPP);    // command not supported
    case 8: return ProxyError(ENOPROTOOPT);   // address type not supported
    default: return ProxyError(ECONNABORTED);
  }
}

// The caller must have read both bytes of the choice. Any method but the one offered in the
// greeting, such as 0xFF for none acceptable, gives EINVAL.
boost::system::error_code CheckSocks5MethodChoice(const uint8_t* choice) {
  return choice[1] == SOCKS5_METHOD_NONE ? boost::system::error_code() : ProxyError(EINVAL);
}

std::vector<uint8_t> CreateSocks5Request(uint8_t command, const boost::asio::ip::address& address,
                                         uint16_t port) {
  std::vector<uint8_t> request;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    request = RequestHead(command, SOCKS5_ATYP_IPV4);
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (address.is_v6()) {
    auto bytes = address.to_v6().to_bytes();
    request = RequestHead(command, SOCKS5_ATYP_IPV6);
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    return request;
  }
  PutPort(request, port);
  return request;
}

// The name goes to the proxy unresolved. Its length has to fit the single byte before it, so a
// longer name gives an empty vector, which FromGreeting turns into an error.
std::vector<uint8_t> CreateSocks5Request(uint8_t command, const std::string& host, uint16_t port) {
  if (host.size() > SOCKS5_MAX_NAME_SIZE) return {};
  std::vector<uint8_t> request = RequestHead(command, SOCKS5_ATYP_NAME);
  request.push_back(static_cast<uint8_t>(host.size()));
  request.insert(request.end(), host.begin(), host.end());
  PutPort(request, port);
  return request;
}

std::vector<uint8_t> CreateSocks5UDPAssociateRequest() {
  return CreateSocks5Request(SOCKS5_COMMAND_UDP_ASSOCIATE, boost::asio::ip::address_v4::any(), 0);
}

// Works on a reply that may be only partly there, so it can be called again from the start once
// more bytes have come. The head must reach as far as data[4], the first address byte, because for
// a name that byte is the length and the total size depends on it.
Socks5Reply ParseSocks5Reply(const uint8_t* data, size_t len) {
  Socks5Reply reply;
  if (len < SOCKS5_REPLY_HEAD_SIZE) return reply;
  reply.version = data[0];
  reply.code = data[1];
  reply.addressType = data[3];
  // A refusal is final on the head alone; the bound address after it is neither checked nor waited
  // for.
  if (reply.code) {
    reply.state = Socks5Reply::State::eRefused;
    reply.error = Socks5ReplyError(reply.code);
    return reply;
  }
  size_t address = 0;  // bytes of the bound address, a name's length byte included
  switch (reply.addressType) {
    case SOCKS5_ATYP_IPV4: address = 4; break;
    case SOCKS5_ATYP_IPV6: address = 16; break;
    // An 11-character name takes 1 + 11 = 12 bytes. A zero length leaves address at 0 and is
    // treated as malformed, like an unknown type.
    case SOCKS5_ATYP_NAME: address = data[4] ? 1 + data[4] : 0; break;
    default: break;
  }
  if (!address) {
    reply.state = Socks5Reply::State::eMalformed;
    reply.error = ProxyError(EFAULT);
    return reply;
  }
  // Set before the length check, so that an incomplete reply already tells Completed how much to
  // read: an IPv4 reply takes 4 + 4 + 2 = 10 bytes, and the longest name 4 + 256 + 2 = 262.
  reply.size = SOCKS5_REQUEST_HEAD_SIZE + address + 2;
  if (len < reply.size) return reply;
  const uint8_t* bound = data + SOCKS5_REQUEST_HEAD_SIZE;
  if (reply.addressType == SOCKS5_ATYP_NAME)
    reply.host.assign(reinterpret_cast<const char*>(bound + 1), address - 1);
  else
    reply.address = ReadAddress(reply.addressType, bound);
  reply.port = GetPort(bound + address);
  reply.state = Socks5Reply::State::eSucceeded;
  return reply;
}

Socks5Exchange::Socks5Exchange(Stage first, std::vector<uint8_t> request,
                               boost::system::error_code requestError)
    : m_Stage(first), m_Request(std::move(request)), m_RequestError(requestError) {}

// An empty request stands for one that could not be built; it needs an error, and EFAULT is used
// if none was given. A usable request clears any error passed along. The error shows only after
// the greeting and method choice, when Next reaches the request.
Socks5Exchange Socks5Exchange::FromGreeting(std::vector<uint8_t> request,
                                            boost::system::error_code requestError) {
  if (!request.empty()) requestError = {};
  else if (!requestError) requestError = ProxyError(EFAULT);
  return Socks5Exchange(Stage::eGreeting, std::move(request), requestError);
}

// Starts after the method has been agreed. A request no longer than a reply head is taken as
// unusable, and the first call to Next then ends the exchange with ENOBUFS.
Socks5Exchange Socks5Exchange::FromRequest(std::vector<uint8_t> request) {
  auto error = request.size() <= SOCKS5_REPLY_HEAD_SIZE ? ProxyError(ENOBUFS) : boost::system::error_code();
  return Socks5Exchange(Stage::eRequest, std::move(request), error);
}

Socks5Exchange Socks5Exchange::FromReply() { return Socks5Exchange(Stage::eReplyHead, {}, {}); }

void Socks5Exchange::Finish(const boost::system::error_code& ec) {
  m_Result = ec;
  m_Stage = Stage::eDone;
}

// Moves the stage only when the stored request is in error; otherwise asking twice gives the same
// step. The data pointer refers to this object's own buffers, so the object must stay alive and in
// place until the operation is over.
Socks5Exchange::Step Socks5Exchange::Next() {
  Step step;
  step.kind = Step::Kind::eRead;
  switch (m_Stage) {
    case Stage::eGreeting:
      std::copy(SOCKS5_GREETING.begin(), SOCKS5_GREETING.end(), m_Buffer.begin());
      step.kind = Step::Kind::eWrite;
      step.data = m_Buffer.data();
      step.size = SOCKS5_GREETING.size();
      return step;
    case Stage::eMethodChoice:
      step.data = m_Buffer.data();
      step.size = SOCKS5_METHOD_CHOICE_SIZE;
      return step;
    case Stage::eRequest:
      if (m_RequestError) {
        Finish(m_RequestError);
        // Finish has set eDone, so this second call returns the final step and goes no deeper.
        return Next();
      }
      step.kind = Step::Kind::eWrite;
      step.data = m_Request.data();
      step.size = m_Request.size();
      return step;
    case Stage::eReplyHead:
      step.data = m_Buffer.data();
      step.size = SOCKS5_REPLY_HEAD_SIZE;
      return step;
    case Stage::eReplyRest:
      // The rest lands right behind the head, so that the whole reply can be parsed as one block.
      // For a 10-byte IPv4 reply this asks for 10 less the head size.
      step.data = m_Buffer.data() + SOCKS5_REPLY_HEAD_SIZE;
      step.size = m_Reply.size - SOCKS5_REPLY_HEAD_SIZE;
      return step;
    case Stage::eDone:
      break;
  }
  step.kind = Step::Kind::eDone;
  step.error = m_Result;
  return step;
}

// Expects the step from Next to have transferred all its bytes; a partial read or write must not
// be reported as success.
void Socks5Exchange::Completed(const boost::system::error_code& ec) {
  if (ec) {
    // Losing the connection in the middle of a reply is reported as ECONNABORTED, whatever the
    // socket said; at other stages the original error is kept.
    Finish(m_Stage == Stage::eReplyRest ? ProxyError(ECONNABORTED) : ec);
    return;
  }
  switch (m_Stage) {
    case Stage::eGreeting:
      m_Stage = Stage::eMethodChoice;
      break;
    case Stage::eMethodChoice:
      if (auto error = CheckSocks5MethodChoice(m_Buffer.data()))
        Finish(error);
      else
        m_Stage = Stage::eRequest;
      break;
    case Stage::eRequest:
      m_Stage = Stage::eReplyHead;
      break;
    case Stage::eReplyHead:
    case Stage::eReplyRest:
      // The head is parsed first, then the full m_Reply.size bytes. The second time the length
      // equals the size, so the reply cannot be incomplete again and the exchange ends.
      m_Reply = ParseSocks5Reply(m_Buffer.data(), m_Stage == Stage::eReplyHead
                                                      ? SOCKS5_REPLY_HEAD_SIZE
                                                      : m_Reply.size);
      if (m_Reply.state == Socks5Reply::State::eIncomplete)
        m_Stage = Stage::eReplyRest;
      else
        Finish(m_Reply.error);
      break;
    case Stage::eDone:
      break;
  }
}

size_t WriteSocks5UDPHeader(uint8_t* buf, size_t len, const boost::asio::ip::address& address,
                            uint16_t port) {
  size_t size = address.is_v4()   ? SOCKS5_UDP_HEADER_SIZE_V4
                : address.is_v6() ? SOCKS5_UDP_HEADER_SIZE_V6
                                  : 0;
  // Nothing is written when the header does not fit; 0 tells the caller so.
  if (!size || size > len) return 0;
  buf[0] = buf[1] = 0;  // reserved
  buf[2] = 0;           // fragment: datagrams go whole
  if (address.is_v4()) {
    buf[3] = SOCKS5_ATYP_IPV4;
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(buf + SOCKS5_REQUEST_HEAD_SIZE, bytes.data(), bytes.size());
  } else {
    buf[3] = SOCKS5_ATYP_IPV6;
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(buf + SOCKS5_REQUEST_HEAD_SIZE, bytes.data(), bytes.size());
  }
  buf[size - 2] = static_cast<uint8_t>(port >> 8);
  buf[size - 1] = static_cast<uint8_t>(port);
  return size;
}

// The payload begins at buf + size once the state is eValid. A buffer too short returns before the
// state is set.
Socks5UDPHeader ReadSocks5UDPHeader(const uint8_t* buf, size_t len) {
  Socks5UDPHeader header;
  if (len < SOCKS5_REQUEST_HEAD_SIZE) return header;
  header.fragment = buf[2];
  header.addressType = buf[3];
  // Checked before the address type, so a fragment is reported as such even when its type is
  // unknown.
  if (header.fragment) {
    header.state = Socks5UDPHeader::State::eFragmented;
    return header;
  }
  switch (header.addressType) {
    case SOCKS5_ATYP_IPV4: header.size = SOCKS5_UDP_HEADER_SIZE_V4; break;
    case SOCKS5_ATYP_IPV6: header.size = SOCKS5_UDP_HEADER_SIZE_V6; break;
    default:
      header.state = Socks5UDPHeader::State::eUnknownAddressType;
      return header;
  }
  if (len < header.size) return header;
  header.address = ReadAddress(header.addressType, buf + SOCKS5_REQUEST_HEAD_SIZE);
  header.port = GetPort(buf + header.size - 2);
  header.state = Socks5UDPHeader::State::eValid;
  return header;
}

std::string CreateHTTPConnectRequest(const std::string& host, uint16_t port,
                                     const std::string& proxyAuthorization) {
  i2p::http::HTTPReq req;
  req.method = "CONNECT";
  req.version = "HTTP/1.1";
  // Only an IPv6 literal holds a colon; without brackets its last group
  // would read as the port.
  bool literal6 = host.find(':') != std::string::npos;
  // The host 2001:db8::1 with port 443 becomes [2001:db8::1]:443. The host must come without
  // brackets, since its colons would add a second pair.
  req.uri = (literal6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (!proxyAuthorization.empty()) req.AddHeader("Proxy-Authorization", proxyAuthorization);
  return req.to_string();
}

// Keeps the caller from reading bytes that follow the head, which already belong to the tunnelled
// connection.
size_t HTTPConnectReplyReader::NextReadSize() const {
  if (IsDone()) return 0;
  // The longest end of the head so far that could begin the empty line: a
  // read of the rest of "\r\n\r\n" and no more cannot pass the head's end.
  constexpr std::string_view eoh = i2p::http::HTTP_EOH;
  size_t begun = 0;
  // Tries the longest overlap first: a head ending in "\r\n\r" needs 1 more byte, one ending in
  // "\r\n" needs 2, and one ending in a letter needs 4.
  for (size_t k = std::min(eoh.size() - 1, m_Head.size()); k > 0; k--) {
    if (m_Head.compare(m_Head.size() - k, k, eoh.substr(0, k)) == 0) {
      begun = k;
      break;
    }
  }
  // The second limit keeps the head within its maximum size even when the empty line never comes.
  return std::min(eoh.size() - begun, HTTP_CONNECT_MAX_REPLY_SIZE - m_Head.size());
}

void HTTPConnectReplyReader::Add(const char* data, size_t len) {
  if (IsDone()) return;
  constexpr std::string_view eoh = i2p::http::HTTP_EOH;
  // Steps back three bytes into the old data, so an empty line split between two reads is found
  // without searching the whole head again. With 100 bytes held, the search starts at 97.
  size_t from = m_Head.size() < eoh.size() ? 0 : m_Head.size() - (eoh.size() - 1);
  m_Head.append(data, std::min(len, HTTP_CONNECT_MAX_REPLY_SIZE - m_Head.size()));
  size_t end = m_Head.find(eoh, from);
  if (end == std::string::npos) return;
  m_Head.resize(end + eoh.size());  // more than was asked for is not the head's
  m_Ended = true;
}

HTTPConnectResult HTTPConnectReadError(const boost::system::error_code& ec) {
  HTTPConnectResult result;
  result.outcome = HTTPConnectOutcome::eReadError;
  result.error = ec;
  return result;
}

HTTPConnectResult HTTPConnectReplyReader::GetResult() const {
  // Without the empty line the head is never parsed; a reply that filled the limit is reported as
  // a read error with EMSGSIZE.
  if (!m_Ended) return HTTPConnectReadError(ProxyError(EMSGSIZE));
  HTTPConnectResult result;
  i2p::http::HTTPRes res;
  if (res.parse(m_Head) < 1) {
    result.outcome = HTTPConnectOutcome::eMalformed;
    return result;
  }
  result.code = res.code;
  result.status = res.status;
  // Only 200 opens the tunnel; another 2xx code counts as refused, with code and status kept for
  // the caller.
  result.outcome = res.code == 200 ? HTTPConnectOutcome::eSucceeded : HTTPConnectOutcome::eRefused;
  return result;
}

}  // namespace util
}  // namespace i2p
