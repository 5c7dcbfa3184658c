/*
 * Helpers that let a test drive two linked destinations and then check what was said between them.
 * A fixture builds the link and taps it, so each Data message that passes is inflated and stored
 * under a mutex for the test to copy out later. Streams opened through the fixture are read by a
 * loop that re-arms itself and gathers bytes in a shared sink, while a scoped object can shrink
 * and log the streaming waits.
 */
#include "StreamingTestHelpers.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "base/Gzip.h"
#include "data/LeaseSet.h"
#include "i2np/I2NPProtocol.h"

namespace streamtest {

void ReadAll(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<Sink> sink, int timeout) {
  // Each read gets its own buffer, and the handler's copy of the pointer keeps it alive until the
  // read completes.
  auto buf = std::make_shared<std::array<uint8_t, 65536> >();
  s->AsyncReceive(
      boost::asio::buffer(*buf),
      [s, sink, buf, timeout](const boost::system::error_code& ecode, size_t n) {
        sink->data.append(reinterpret_cast<const char*>(buf->data()), n);
        // Bytes that come with an error are kept and reading goes on; the loop ends at an error
        // with no bytes.
        if (ecode && !n) {
          sink->error = ecode;
          sink->done = true;
          return;
        }
        if (sink->expected && sink->data.size() >= sink->expected) {
          // Cleared before the call, so later reads don't fire it again and the callback may set a
          // new target.
          sink->expected = 0;
          if (sink->onComplete) sink->onComplete();
        }
        ReadAll(s, sink, timeout);
      },
      timeout);
}

std::string RandomData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct ScaledWaits::Record {
  mutable std::mutex mutex;
  std::vector<int> seconds;
};

ScaledWaits::ScaledWaits() : m_Record(std::make_shared<Record>()) {
  auto record = m_Record;
  // The hook shares ownership of the record, so a copy of it still running after this object is
  // gone has somewhere to write.
  i2p::stream::SetStreamingWait([record](int seconds) -> std::chrono::steady_clock::duration {
    std::lock_guard<std::mutex> l(record->mutex);
    record->seconds.push_back(seconds);
    return std::chrono::milliseconds(seconds);
  });
}

ScaledWaits::~ScaledWaits() { i2p::stream::SetStreamingWait(nullptr); }

std::vector<int> ScaledWaits::Seconds() const {
  std::lock_guard<std::mutex> l(m_Record->mutex);
  return m_Record->seconds;
}

i2p::stream::Packet* CarriedPacket::View(i2p::stream::Packet& p) const {
  memcpy(p.buf, bytes.data(), bytes.size());
  p.len = bytes.size();
  p.offset = 0;
  return &p;
}

void StreamingLinkTest::SetUp() { desttest::InitDestinationTests(); }

void StreamingLinkTest::TearDown() {
  if (m_Link) m_Link->Stop();
  // Handlers left by Stop run while the link still exists; the second drain runs what its
  // destruction posted.
  desttest::Drain(m_Io);
  m_Link.reset();
  desttest::Drain(m_Io);
}

void StreamingLinkTest::MakeLink(uint32_t seed, bool ratchets, const std::map<std::string, std::string>& options,
                                 const std::vector<i2p::data::PrivateKeys>& keys) {
  MakeUnstartedLink(seed, ratchets, options, keys);
  m_Link->Start();
}

void StreamingLinkTest::MakeUnstartedLink(uint32_t seed, bool ratchets,
                                          const std::map<std::string, std::string>& options,
                                          const std::vector<i2p::data::PrivateKeys>& keys) {
  m_Link = std::make_unique<StreamingLink>(m_Io, m_Io, seed, ratchets, options, keys);
  m_Link->SetTap([this](int side, const i2p::I2NPMessage& msg) {
    // Lease-set lookups go out by the same tunnels: only Data messages hold packets.
    if (!m_Record || msg.GetTypeID() != i2p::eI2NPData || msg.GetPayloadLength() < 4) return;
    const uint8_t* payload = msg.GetPayload();
    // The length prefix is capped by what is there: a prefix of 200 in a 100-byte payload gives
    // 96.
    uint32_t len = std::min<uint32_t>(bufbe32toh(payload), msg.GetPayloadLength() - 4);
    CarriedPacket c{side, std::vector<uint8_t>(i2p::stream::MAX_PACKET_SIZE)};
    i2p::data::GzipInflator inflator;
    size_t n = inflator.Inflate(payload + 4, len, c.bytes.data(), c.bytes.size());
    c.bytes.resize(n);
    // Called before the lock is taken, so the callback may itself call Carried().
    if (m_OnCarried) m_OnCarried(c);
    std::lock_guard<std::mutex> l(m_CarriedMutex);
    m_Carried.push_back(std::move(c));
  });
}

// The other side is 1 - from, so from must be 0 or 1. Returns null if no lease set of the remote
// is found.
std::shared_ptr<i2p::stream::Stream> StreamingLinkTest::Connect(int from, uint16_t port) {
  auto local = m_Link->Side(from), remote = m_Link->Side(1 - from);
  auto ls = local->FindLeaseSet(remote->GetIdentHash());
  if (!ls) return nullptr;
  return local->CreateStream(ls, port);
}

std::vector<CarriedPacket> StreamingLinkTest::Carried() {
  std::lock_guard<std::mutex> l(m_CarriedMutex);
  return m_Carried;
}

}  // namespace streamtest
