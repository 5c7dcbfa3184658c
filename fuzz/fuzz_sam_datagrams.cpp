// The SAM bridge's datagram formats. With the first byte even, the rest is
// one datagram to the UDP port: its header is parsed and what the parts
// hold is checked. With it odd, the rest is a connection's bytes after the
// greeting, cut into segments as reads would deliver them (each a length
// byte and that many bytes, 0 standing for a full read): the DATAGRAM SEND
// and RAW SEND commands they hold must send the same datagrams, in the same
// order, as the same bytes read in reads as large as the buffer allows.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzCommon.h"
#include "protocols/sam/SAMDatagramParser.h"
#include "protocols/sam/SAMParser.h"
#include "protocols/sam/SAMProtocol.h"

using namespace i2p::client;

namespace {

void CheckUDP(std::string_view bytes) {
  auto d = ParseUDPDatagram(bytes);
  if (d.result == SAMUDPDatagram::eInvalid) return;
  FUZZ_CHECK(d.header.find('\n') == std::string_view::npos);
  FUZZ_CHECK(d.header.find('\0') == std::string_view::npos);
  FUZZ_CHECK(d.header.size() + 1 + d.payload.size() == bytes.size());
  if (d.result != SAMUDPDatagram::eOk) return;
  FUZZ_CHECK(d.sessionID.find(' ') == std::string_view::npos);
  FUZZ_CHECK(d.destination.find(' ') == std::string_view::npos);
  if (d.options.empty()) FUZZ_CHECK(d.fromPort == 0 && d.toPort == 0);
  auto line = DatagramReceivedLine(d.destination, d.payload.size(), d.fromPort, d.toPort);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
}

using Datagrams = std::vector<std::pair<std::string, std::string> >;

// Stands in for a connection: DATAGRAM SEND as the connection does it.
class Handler : public SAMCommandHandler {
 public:
  Datagrams sent;
  bool other = false;  // a command that drops what follows it in its read

  void ProcessPing(std::string_view) override { other = true; }
  void ProcessSessionCreate(std::string_view) override { other = true; }
  void ProcessSessionAdd(std::string_view) override { other = true; }
  void ProcessSessionRemove(std::string_view) override { other = true; }
  void ProcessDestGenerate(std::string_view) override { other = true; }
  void ProcessNamingLookup(std::string_view) override { other = true; }
  void ProcessStreamConnect(std::string_view, std::string_view) override { other = true; }
  void ProcessStreamAccept(std::string_view) override { other = true; }
  void ProcessStreamForward(std::string_view) override { other = true; }
  void UnexpectedMessage(std::string_view) override { other = true; }
  std::optional<size_t> ProcessDatagramSend(std::string_view params, std::string_view payload) override {
    auto send = ParseDatagramSend(params, payload);
    if (!send.complete) return std::nullopt;
    FUZZ_CHECK(send.size <= payload.size());
    sent.emplace_back(send.destination, std::string(payload.substr(0, send.size)));
    return send.size;
  }
};

// Feeds the bytes through a command buffer in reads of the sizes next
// gives; false once the connection would have ended.
template <typename Next>
bool Feed(std::string_view bytes, Handler& handler, Next next) {
  SAMCommandBuffer buffer;
  while (!bytes.empty()) {
    size_t n = std::min({next(), bytes.size(), buffer.Space()});
    if (!n) return false;
    std::memcpy(buffer.Tail(), bytes.data(), n);
    bytes.remove_prefix(n);
    auto step = ReadCommands(buffer, n, handler);
    FUZZ_CHECK(buffer.Size() <= SAM_SOCKET_BUFFER_SIZE);
    if (step.kind == SAMReadStep::eFull || step.kind == SAMReadStep::eMalformed) return false;
    if (step.kind == SAMReadStep::eDispatched && !step.dispatch.readOn) return false;
  }
  return true;
}

bool IsPrefix(const Datagrams& a, const Datagrams& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  if (!(data[0] & 1)) {
    // one receive's bytes, as the bridge's buffer holds them
    CheckUDP(std::string_view(reinterpret_cast<const char*>(data + 1),
                              std::min(size - 1, SAM_UDP_DATAGRAM_MAX_SIZE)));
    return 0;
  }
  // the segment lengths, and the connection's bytes they cut
  std::vector<size_t> lengths;
  std::string bytes;
  for (size_t pos = 1; pos < size;) {
    size_t want = data[pos++];
    if (!want) want = SAM_SOCKET_BUFFER_SIZE;
    size_t n = std::min(want, size - pos);
    lengths.push_back(want);
    bytes.append(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
  Handler cut, whole;
  size_t i = 0;
  bool cutAll = Feed(bytes, cut, [&] { return i < lengths.size() ? lengths[i++] : SAM_SOCKET_BUFFER_SIZE; });
  bool wholeAll = Feed(bytes, whole, [] { return SAM_SOCKET_BUFFER_SIZE; });
  if (cut.other || whole.other) return 0;
  // where reads fall changes nothing of what is sent, up to where one of the
  // connections ends
  FUZZ_CHECK(IsPrefix(cut.sent, whole.sent) || IsPrefix(whole.sent, cut.sent));
  if (cutAll && wholeAll) FUZZ_CHECK(cut.sent == whole.sent);
  return 0;
}
