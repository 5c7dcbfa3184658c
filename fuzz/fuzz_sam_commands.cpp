// A SAM connection's bytes, cut into segments as reads would deliver them:
// the first segment is the greeting, the rest go through the command buffer
// and the dispatch to a handler that stands in for the connection. Each
// segment is a length byte and that many bytes (0 stands for a full read).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "FuzzCommon.h"
#include "base/Mapping.h"
#include "protocols/sam/SAMParser.h"
#include "protocols/sam/SAMProtocol.h"

using namespace i2p::client;

namespace {

// Takes what a connection would, and checks what the parser hands it.
class Handler : public SAMCommandHandler {
 public:
  void ProcessPing(std::string_view text) override { Check(text); }
  void ProcessSessionCreate(std::string_view p) override {
    auto params = ExtractParams(p);
    ParseStyle(params[SAM_PARAM_STYLE]);
    uint16_t type = 0;
    ResolveSignatureType(params[SAM_PARAM_SIGNATURE_TYPE], type);
    IsAcceptableSessionName(params[SAM_PARAM_ID]);
    auto hidden = HideKeys(p);
    FUZZ_CHECK(HideKeys(hidden) == hidden);
  }
  void ProcessSessionAdd(std::string_view p) override { ReadU16(ExtractParams(p)[SAM_PARAM_FROM_PORT]); }
  void ProcessSessionRemove(std::string_view p) override { Check(p); }
  void ProcessDestGenerate(std::string_view p) override { Check(p); }
  void ProcessNamingLookup(std::string_view p) override {
    FormatReply(SAM_NAMING_REPLY_INVALID_KEY, {ExtractParams(p)[SAM_PARAM_NAME]});
  }
  void ProcessStreamConnect(std::string_view p, std::string_view following) override {
    Check(p);
    FUZZ_CHECK(following.size() < SAM_SOCKET_BUFFER_SIZE);
  }
  void ProcessStreamAccept(std::string_view p) override { Check(p); }
  void ProcessStreamForward(std::string_view p) override { Check(p); }
  std::optional<size_t> ProcessDatagramSend(std::string_view p, std::string_view payload) override {
    auto size = ReadU16(ExtractParams(p)[SAM_PARAM_SIZE]).value_or(0);
    if (payload.size() < size) return std::nullopt;
    return size;
  }
  void UnexpectedMessage(std::string_view command) override { FUZZ_CHECK(!command.empty()); }

 private:
  static void Check(std::string_view text) {
    FUZZ_CHECK(text.find('\n') == std::string_view::npos);
    ExtractParams(text);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SAMCommandBuffer buffer;
  Handler handler;
  bool greeted = false;
  size_t pos = 0;
  while (pos < size) {
    size_t want = data[pos++];
    if (!want) want = SAM_SOCKET_BUFFER_SIZE;
    size_t n = std::min({want, size - pos, buffer.Space()});
    std::memcpy(buffer.Tail(), data + pos, n);
    pos += n;
    if (!greeted) {
      auto g = ParseGreeting(buffer.Take(n));
      FUZZ_CHECK(g.line.find('\n') == std::string_view::npos);
      if (g.result != SAMGreeting::eOk) return 0;
      FUZZ_CHECK(g.version > 0 && g.version <= SAM_VERSION_HIGHEST);
      greeted = true;
      continue;
    }
    auto before = buffer.Size();
    auto step = ReadCommands(buffer, n, handler);
    // after commands without a reply, the step is the last one's, which
    // found fewer bytes
    FUZZ_CHECK(step.bytes <= before + n);
    FUZZ_CHECK(buffer.Size() <= SAM_SOCKET_BUFFER_SIZE);
    switch (step.kind) {
      case SAMReadStep::eReadMore:
        FUZZ_CHECK(buffer.Size() == step.bytes && step.bytes < SAM_SOCKET_BUFFER_SIZE);
        break;
      case SAMReadStep::eFull:
      case SAMReadStep::eMalformed:
        return 0;  // the connection ends
      case SAMReadStep::eDispatched:
        FUZZ_CHECK(step.dispatch.keepFrom <= step.bytes);
        if (!step.dispatch.readOn) FUZZ_CHECK(buffer.Size() == 0);
        break;
    }
  }
  return 0;
}
