/*
 * Cuts a connection's text into a greeting and then commands, by views that point into the
 * caller's bytes, so those bytes must outlive the results. For commands the order is fixed: Take
 * hands out what the buffer holds and marks it empty, ReadCommandLine finds one line,
 * DispatchCommand calls its handler, and Keep puts back what the next read still needs. Bytes not
 * put back are dropped. ReadCommands repeats this cycle while a handled datagram leaves further
 * bytes behind it.
 */
#include "protocols/sam/SAMParser.h"

#include <algorithm>
#include <cstring>

#include "base/Mapping.h"
#include "protocols/sam/SAMProtocol.h"

namespace i2p {
namespace client {

SAMGreeting ParseGreeting(std::string_view bytes) {
  SAMGreeting g;
  // The greeting is text: it ends at a zero byte as at the line feed.
  auto end = bytes.find_first_of(std::string_view("\n\0", 2));
  g.line = bytes.substr(0, end);
  std::string_view head = g.line, params;
  auto first = head.find(' ');
  if (first != std::string_view::npos) {
    auto second = head.find(' ', first + 1);
    if (second != std::string_view::npos) {
      params = head.substr(second + 1);
      head = head.substr(0, second);
    }
  }
  // Returns with the default eMismatch; the line is already set, so the caller can still see what
  // came.
  if (head != SAM_HANDSHAKE) return g;
  auto mapping = ExtractParams(params);
  // "MIN=3.1 MAX=3.3" gives 31 and 33, and version 33 is chosen.
  g.max = ExtractVersion(mapping[SAM_PARAM_MAX]);
  g.min = ExtractVersion(mapping[SAM_PARAM_MIN]);
  auto version = ChooseVersion(g.min, g.max);
  g.result = version ? SAMGreeting::eOk : SAMGreeting::eNoVersion;
  g.version = version.value_or(0);
  return g;
}

std::optional<int> ChooseVersion(int min, int max) {
  // A MAX that is too high falls through to MIN: 31 and 34 settle on 31, but 0 and 34 on nothing,
  // as the default needs both to be absent.
  if (max != 0 && max <= SAM_VERSION_HIGHEST) return max;
  if (min >= SAM_VERSION_DEFAULT && min <= SAM_VERSION_HIGHEST) return min;
  if (min == 0 && max == 0) return SAM_VERSION_DEFAULT;
  return std::nullopt;
}

SAMLine ReadCommandLine(std::string_view bytes) {
  SAMLine l;
  auto lf = bytes.find('\n');
  // kind is still eIncomplete and next 0, so nothing counts as consumed.
  if (lf == std::string_view::npos) return l;
  l.next = lf + 1;
  l.line = bytes.substr(0, lf);
  if (!l.line.empty() && l.line.back() == '\r') l.line.remove_suffix(1);
  auto first = l.line.find(' ');
  if (first == std::string_view::npos) {
    l.kind = SAMLine::eMalformed;
    return l;
  }
  l.kind = SAMLine::eCommand;
  // PING is tested before the second space is looked for, because its text may hold spaces: "PING
  // a b" must give "a b", not a command "PING a".
  if (l.line.substr(0, first) == SAM_PING) {
    l.command = SAM_PING;
    l.params = l.line.substr(first + 1);
    return l;
  }
  auto second = l.line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    l.command = l.line;
  } else {
    l.command = l.line.substr(0, second);
    l.params = l.line.substr(second + 1);
  }
  return l;
}

SAMDispatch DispatchCommand(const SAMLine& line, std::string_view bytes, SAMCommandHandler& handler) {
  const auto& c = line.command;
  auto following = bytes.substr(line.next);
  SAMDispatch d;
  if (c == SAM_PING)
    handler.ProcessPing(line.params);
  else if (c == SAM_SESSION_CREATE)
    handler.ProcessSessionCreate(line.params);
  else if (c == SAM_SESSION_ADD)
    handler.ProcessSessionAdd(line.params);
  else if (c == SAM_SESSION_REMOVE)
    handler.ProcessSessionRemove(line.params);
  else if (c == SAM_DEST_GENERATE)
    handler.ProcessDestGenerate(line.params);
  else if (c == SAM_NAMING_LOOKUP)
    handler.ProcessNamingLookup(line.params);
  else if (c == SAM_STREAM_CONNECT)
    handler.ProcessStreamConnect(line.params, following);
  else if (c == SAM_STREAM_ACCEPT)
    handler.ProcessStreamAccept(line.params);
  else if (c == SAM_STREAM_FORWARD)
    handler.ProcessStreamForward(line.params);
  else if (c == SAM_DATAGRAM_SEND || c == SAM_RAW_SEND) {
    // The count covers payload only, so the line's own length is added to it: with next at 30 and
    // 100 bytes used, keepFrom is 130. The cap holds it within the bytes received.
    auto used = handler.ProcessDatagramSend(line.params, following);
    d.readOn = true;
    // An incomplete payload keeps the whole command for the next read.
    d.keepFrom = used ? line.next + std::min(*used, following.size()) : 0;
  } else
    handler.UnexpectedMessage(c);
  return d;
}

std::string_view SAMCommandBuffer::Take(size_t bytes) {
  // The cap also keeps the closing zero inside m_Data, which has one byte more than the buffer
  // size.
  size_t size = std::min(m_Size + bytes, SAM_SOCKET_BUFFER_SIZE);
  m_Size = 0;
  m_Data[size] = 0;
  return std::string_view(m_Data, size);
}

void SAMCommandBuffer::Keep(std::string_view taken, size_t from) {
  // Take has set m_Size to 0, so even keeping everything from 0 must go through here to restore
  // the count. The kept bytes may overlap their new place, hence memmove.
  from = std::min(from, taken.size());
  m_Size = taken.size() - from;
  if (from) std::memmove(m_Data, m_Data + from, m_Size);
  m_Data[m_Size] = 0;
}

namespace {

SAMReadStep ReadCommand(SAMCommandBuffer& buffer, size_t bytesRead, SAMCommandHandler& handler) {
  SAMReadStep step;
  auto text = buffer.Take(bytesRead);
  step.bytes = text.size();
  step.line = ReadCommandLine(text);
  switch (step.line.kind) {
    case SAMLine::eIncomplete:
      if (text.size() >= SAM_SOCKET_BUFFER_SIZE) {
        step.kind = SAMReadStep::eFull;
        return step;
      }
      buffer.Keep(text, 0);
      step.kind = SAMReadStep::eReadMore;
      return step;
    case SAMLine::eMalformed:
      step.kind = SAMReadStep::eMalformed;
      return step;
    case SAMLine::eCommand:
      break;
  }
  step.kind = SAMReadStep::eDispatched;
  step.dispatch = DispatchCommand(step.line, text, handler);
  // Without readOn the buffer stays empty, as Take left it.
  if (step.dispatch.readOn) {
    buffer.Keep(text, step.dispatch.keepFrom);
    // What is kept fills the buffer and still waits for more.
    if (!buffer.Space()) step.kind = SAMReadStep::eFull;
  }
  return step;
}

}  // namespace

SAMReadStep ReadCommands(SAMCommandBuffer& buffer, size_t bytesRead, SAMCommandHandler& handler) {
  for (;;) {
    auto step = ReadCommand(buffer, bytesRead, handler);
    // Bytes kept are already counted in m_Size; adding the read's length again would take in stale
    // data.
    bytesRead = 0;
    // A command without a reply that took its bytes leaves the next one
    // already there: it goes now, not after bytes that may never come.
    bool more = step.kind == SAMReadStep::eDispatched && step.dispatch.readOn && step.dispatch.keepFrom > 0 &&
                buffer.Size() > 0;
    // A keepFrom of 0 must end the loop, or the same incomplete command would be dispatched again
    // with no new bytes. Each repeat has consumed at least one line, so the loop ends.
    if (!more) return step;
  }
}

}  // namespace client
}  // namespace i2p
