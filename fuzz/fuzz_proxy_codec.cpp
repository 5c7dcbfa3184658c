// What a proxy sends back: SOCKS5 replies (alone and within a whole
// exchange), the headers of relayed UDP datagrams, and HTTP CONNECT reply
// heads read in pieces. The first byte picks which.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCommon.h"
#include "base/ProxyCodec.h"

using namespace i2p::util;

namespace {

void Reply(const uint8_t* data, size_t size) {
  auto r = ParseSocks5Reply(data, size);
  FUZZ_CHECK(r.size >= SOCKS5_REPLY_HEAD_SIZE && r.size <= SOCKS5_MAX_REPLY_SIZE);
  if (r.state == Socks5Reply::State::eIncomplete) FUZZ_CHECK(size < r.size);
  if (r.state != Socks5Reply::State::eSucceeded) return;
  // The reply alone reads the same as the reply with what follows it.
  auto alone = ParseSocks5Reply(data, r.size);
  FUZZ_CHECK(alone.state == r.state && alone.size == r.size && alone.port == r.port);
  FUZZ_CHECK(alone.address == r.address && alone.host == r.host);
}

void Exchange(const uint8_t* data, size_t size) {
  auto x = Socks5Exchange::FromGreeting(
      CreateSocks5Request(SOCKS5_COMMAND_CONNECT, std::string("fuzz.example"), 443), {});
  size_t pos = 0;
  for (int steps = 0;; steps++) {
    FUZZ_CHECK(steps < 10);
    auto step = x.Next();
    if (step.kind == Socks5Exchange::Step::Kind::eDone) break;
    if (step.kind == Socks5Exchange::Step::Kind::eWrite) {
      x.Completed({});
      continue;
    }
    if (size - pos < step.size) {
      x.Completed(ProxyError(ECONNRESET));
      continue;
    }
    std::memcpy(step.data, data + pos, step.size);
    pos += step.size;
    x.Completed({});
  }
}

void UDPHeader(const uint8_t* data, size_t size) {
  auto h = ReadSocks5UDPHeader(data, size);
  if (h.state != Socks5UDPHeader::State::eValid) return;
  FUZZ_CHECK(h.size <= size);
  uint8_t again[SOCKS5_UDP_HEADER_SIZE_V6];
  size_t n = WriteSocks5UDPHeader(again, sizeof(again), h.address, h.port);
  FUZZ_CHECK(n == h.size);
  FUZZ_CHECK(std::memcmp(again + 2, data + 2, n - 2) == 0);  // the reserved bytes aside
}

void HTTPHead(const uint8_t* data, size_t size) {
  HTTPConnectReplyReader reader;
  size_t pos = 0;
  while (!reader.IsDone() && pos < size) {
    size_t n = std::min(reader.NextReadSize(), size - pos);
    FUZZ_CHECK(n > 0 && n <= 4);
    reader.Add(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
  if (!reader.IsDone()) return;
  FUZZ_CHECK(reader.NextReadSize() == 0);
  auto r = reader.GetResult();
  if (r.outcome == HTTPConnectOutcome::eSucceeded) FUZZ_CHECK(r.code == 200);
  if (r.outcome == HTTPConnectOutcome::eRefused) FUZZ_CHECK(r.code >= 100 && r.code <= 599 && r.code != 200);
  // The head ends at the first empty line, and nothing after it was taken.
  std::string taken(reinterpret_cast<const char*>(data), pos);
  if (r.outcome != HTTPConnectOutcome::eReadError)
    FUZZ_CHECK(taken.find("\r\n\r\n") == taken.size() - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  switch (data[0] % 4) {
    case 0: Reply(data + 1, size - 1); break;
    case 1: Exchange(data + 1, size - 1); break;
    case 2: UDPHeader(data + 1, size - 1); break;
    default: HTTPHead(data + 1, size - 1); break;
  }
  return 0;
}
