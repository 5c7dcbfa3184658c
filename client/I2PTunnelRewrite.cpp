/*
 * Edits the start of an HTTP message, or the lines of an IRC session, in memory as chunks arrive.
 * HeaderRewrite::Feed gathers the bytes, cuts them into lines and passes each to the derived Line,
 * then calls End at the empty line; the caller gets no output before that. Where a connection line
 * must be present, Line notes that it wrote one, so that End adds it only when it is lacking.
 * IRCRewrite has no such end: it hands on the finished lines of each chunk and holds back the
 * tail.
 */
#include "client/I2PTunnelRewrite.h"

#include <array>
#include <cctype>

#include "client/AddressBook.h"
#include "data/Identity.h"

namespace i2p {
namespace client {

namespace {

bool StartsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can be.
bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// "pgrade" after a 'u' or 'U': the line asks for an upgrade.
bool IsUpgrade(std::string_view line) {
  // The search starts at 1 so that line[pos - 1] exists. In "Connection: Upgrade" the match is at
  // 13 and the 'U' at 12.
  for (size_t pos = line.find("pgrade", 1); pos != std::string_view::npos; pos = line.find("pgrade", pos + 1))
    if (line[pos - 1] == 'u' || line[pos - 1] == 'U') return true;
  return false;
}

void Forward(std::string_view line, std::string& out) {
  out.append(line);
  out += '\n';
}

}  // namespace

HeaderRewriteStatus HeaderRewrite::Feed(std::string_view chunk, std::string& out) {
  // out is left untouched here, so the caller has to send the chunk itself.
  if (m_HeaderSent) return HeaderRewriteStatus::ePassThrough;
  m_In.append(chunk);
  size_t pos = 0;
  for (;;) {
    size_t eol = m_In.find('\n', pos);
    if (eol == std::string::npos) break;
    std::string_view line(m_In.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line == "\r") {
      End(m_Out);
      // Bytes after the empty line are already body and go out unedited behind the header.
      m_Out.append(m_In, pos, std::string::npos);
      out = std::move(m_Out);
      m_Out.clear();
      m_In.clear();
      m_In.shrink_to_fit();
      m_HeaderSent = true;
      return HeaderRewriteStatus::eComplete;
    }
    Line(line, m_Out);
  }
  // Erasing waits until the loop is over, because the views given to Line point into m_In.
  m_In.erase(0, pos);
  // Everything held is header by now, the unfinished line too.
  if (m_Out.size() + m_In.size() >= I2P_TUNNEL_HTTP_MAX_HEADER_SIZE) return HeaderRewriteStatus::eTooLarge;
  return HeaderRewriteStatus::eNeedMore;
}

void ProxyResponseRewrite::Line(std::string_view line, std::string& out) {
  if (!m_ConnectionSent && StartsWith(line, "Connection")) {
    m_ConnectionSent = true;
    if (IsUpgrade(line))
      Forward(line, out);
    else
      out += "Connection: close\r\n";
  } else if (!m_ProxyConnectionSent && StartsWith(line, "Proxy-Connection")) {
    m_ProxyConnectionSent = true;
    out += "Proxy-Connection: close\r\n";
  } else {
    Forward(line, out);
  }
}

void ProxyResponseRewrite::End(std::string& out) {
  if (!m_ConnectionSent) out += "Connection: close\r\n";
  if (!m_ProxyConnectionSent) out += "Proxy-Connection: close\r\n";
  out += "\r\n";
}

void ServerRequestRewrite::Line(std::string_view line, std::string& out) {
  // "X-I2P" has no colon, so it covers the whole family, such as X-I2P-DestB32: the remote side
  // can't supply values that End is about to state itself.
  static constexpr std::array<std::string_view, 2> excluded{"Keep-Alive:", "X-I2P"};
  for (auto e : excluded)
    if (StartsWithNoCase(line, e)) return;
  if (!m_Host.empty() && StartsWithNoCase(line, "Host:")) {
    out += "Host: ";
    out += m_Host;
    out += "\r\n";
  } else if (StartsWithNoCase(line, "Connection:")) {
    m_ConnectionSent = true;
    if (IsUpgrade(line))
      Forward(line, out);
    else
      out += "Connection: close\r\n";
  } else {
    Forward(line, out);
  }
}

void ServerRequestRewrite::End(std::string& out) {
  if (!m_ConnectionSent) out += "Connection: close\r\n";
  // The block must bring its own line endings, as the one from BuildXI2PHeaders does; an empty
  // block adds nothing.
  out += m_XI2PHeaders;
  out += "\r\n";
}

void ServerResponseRewrite::Line(std::string_view line, std::string& out) {
  static constexpr std::array<std::string_view, 5> excluded{"Server:", "Date:", "X-Runtime:", "X-Powered-By:",
                                                             "Proxy"};
  for (auto e : excluded)
    if (StartsWith(line, e)) return;
  Forward(line, out);
}

void ServerResponseRewrite::End(std::string& out) { out += "\r\n"; }

// The flag reads the member, not the parameter, which has been moved from by then. This relies on
// m_WebircPassword being declared before m_NeedsWebIRC.
IRCRewrite::IRCRewrite(std::string remoteAddress, std::string webircPassword, std::string localIP)
    : m_RemoteAddress(std::move(remoteAddress)),
      m_WebircPassword(std::move(webircPassword)),
      m_LocalIP(std::move(localIP)),
      m_NeedsWebIRC(!m_WebircPassword.empty()) {}

void IRCRewrite::Feed(std::string_view chunk, std::string& out) {
  out.clear();
  if (m_NeedsWebIRC) {
    m_NeedsWebIRC = false;
    out += "WEBIRC " + m_WebircPassword + " cgiirc " + m_RemoteAddress + " " + m_LocalIP + "\n";
  }
  m_Pending.append(chunk);
  size_t pos = 0;
  for (size_t eol = m_Pending.find('\n'); eol != std::string::npos; eol = m_Pending.find('\n', pos)) {
    Line(std::string_view(m_Pending).substr(pos, eol - pos), out);
    pos = eol + 1;
  }
  m_Pending.erase(0, pos);
  if (m_Pending.size() >= I2P_TUNNEL_IRC_MAX_PENDING_LINE) {
    out += m_Pending;
    m_Pending.clear();
  }
}

// USER <user> <mode> <host> ...: the host field becomes the client's address.
// A line with fewer than three spaces has no such field and passes as it is.
void IRCRewrite::Line(std::string_view line, std::string& out) const {
  if (StartsWith(line, "USER")) {
    size_t second = line.find(' ');
    if (second != std::string_view::npos) second = line.find(' ', second + 1);
    // Without the check, npos + 1 would wrap to 0 and the search would begin again at the start of
    // the line.
    size_t third = second == std::string_view::npos ? second : line.find(' ', second + 1);
    if (third != std::string_view::npos) {
      // Replaces what lies between the second and third space. "USER bob 0 * :Bob" has them at 8
      // and 10, so "USER bob " is kept, the address takes the place of "0", and " * :Bob" follows.
      out.append(line.substr(0, second + 1));
      out += m_RemoteAddress;
      out.append(line.substr(third));
      out += '\n';
      return;
    }
  }
  Forward(line, out);
}

std::string BuildXI2PHeaders(const data::IdentityEx& identity) {
  std::string headers;
  auto add = [&headers](const char* name, const std::string& value) {
    headers += name;
    headers += ": ";
    headers += value;
    headers += "\r\n";
  };
  add("X-I2P-DestB32", AddressBook::ToAddress(identity.GetIdentHash()));
  add("X-I2P-DestHash", identity.GetIdentHash().ToBase64());
  add("X-I2P-DestB64", identity.ToBase64());
  return headers;
}

}  // namespace client
}  // namespace i2p
