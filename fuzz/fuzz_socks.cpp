// What SOCKS clients send the proxy: arbitrary bytes through the request
// parser in arbitrary chunks (the first byte seeds the chunk sizes), as the
// connection handler feeds it. The events must not depend on how the bytes
// were cut, a name never outgrows 255 bytes, and every reply fits its buffer.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "proxy/SOCKSRequest.h"

using namespace i2p::proxy;

namespace {

struct Seen {
  std::vector<int> events;  // kind * 1000 + method or code
  size_t used = 0;          // bytes taken up to the last event
  bool ended = false;
};

// Feeds data as the handler does, in chunks of the sizes given (cycled).
Seen Drive(SOCKSRequestParser& p, const uint8_t* data, size_t size, const std::vector<size_t>& chunks) {
  Seen s;
  size_t at = 0, c = 0;
  while (at < size && !s.ended) {
    size_t n = std::min(chunks[c++ % chunks.size()], size - at);
    size_t given = 0;
    while (given < n) {
      auto ev = p.Feed(data + at + given, n - given);
      FUZZ_CHECK(ev.consumed <= n - given);
      given += ev.consumed;
      if (ev.kind == SOCKSEvent::eNeedMore) {
        FUZZ_CHECK(given == n);
        break;
      }
      FUZZ_CHECK(ev.consumed > 0);
      s.events.push_back(ev.kind * 1000 + (ev.kind == SOCKSEvent::eChooseAuth ? ev.method : ev.code));
      s.used = at + given;
      if (ev.kind == SOCKSEvent::eComplete || ev.kind == SOCKSEvent::eFailed || ev.kind == SOCKSEvent::eClose ||
          (ev.kind == SOCKSEvent::eChooseAuth && ev.method == AUTH_UNACCEPTABLE)) {
        s.ended = true;
        break;
      }
    }
    at += n;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<size_t> chunks;
  for (uint8_t seed = data[0]; chunks.size() < 4; seed = static_cast<uint8_t>(seed * 37 + 11)) chunks.push_back(seed % 7 + 1);
  data++;
  size--;

  SOCKSRequestParser whole, cut;
  const Seen a = Drive(whole, data, size, {size ? size : 1});
  const Seen b = Drive(cut, data, size, chunks);
  FUZZ_CHECK(a.events == b.events);
  FUZZ_CHECK(a.used == b.used);

  const auto& r = cut.Request();
  FUZZ_CHECK(r.address.dns.size <= SOCKS_MAX_NAME_SIZE);
  FUZZ_CHECK(r.address.dns.GetString() == whole.Request().address.dns.GetString());
  FUZZ_CHECK(r.port == whole.Request().port);
  if (!b.events.empty() && b.events.back() / 1000 == SOCKSEvent::eComplete) {
    FUZZ_CHECK(cut.GetState() == READY);
    auto v = ValidateSOCKSRequest(r);
    FUZZ_CHECK(v.kind == SOCKSEvent::eComplete || v.kind == SOCKSEvent::eFailed);
    if (v.kind == SOCKSEvent::eComplete) FUZZ_CHECK(r.addressType == ADDR_DNS && r.address.dns.size > 0);
    // nothing more is parsed after a whole request
    if (b.used < size) FUZZ_CHECK(cut.Feed(data + b.used, size - b.used).kind == SOCKSEvent::eClose);
  }

  uint8_t reply[SOCKS_REPLY_BUFFER_SIZE + 16];
  std::memset(reply, 0xAA, sizeof(reply));
  size_t n = GenerateSOCKS5Response(reply, r.version, r.addressType, r.address, r.port);
  FUZZ_CHECK(n <= SOCKS_REPLY_BUFFER_SIZE && reply[SOCKS_REPLY_BUFFER_SIZE] == 0xAA);
  FUZZ_CHECK(reply[1] <= SOCKS5_ADDR_UNSUP);
  n = GenerateSOCKS4Response(reply, r.version, r.socks4Address, r.port);
  FUZZ_CHECK(n == 8 && reply[1] >= SOCKS4_OK);
  return 0;
}
