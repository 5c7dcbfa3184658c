#ifndef TESTS_DESTINATION_STREAMING_TEST_HELPERS_H
#define TESTS_DESTINATION_STREAMING_TEST_HELPERS_H

// What the streaming tests share: two destinations over the in-process
// link on the test's I/O service, readers that collect a stream until it
// ends, and the packets the link carried, inflated.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DestinationTestHelpers.h"
#include "destination/Streaming.h"
#include "support/StreamingLink.h"

namespace streamtest {

// Everything a stream delivered, and how its last read ended.
struct Sink {
  std::string data;
  boost::system::error_code error;
  bool done = false;
  size_t expected = 0;                        // closes the stream once this much arrived
  std::function<void()> onComplete;           // then runs this
};

// Reads s until a read fails; with sink->expected set, closes s once that
// much has arrived.
void ReadAll(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<Sink> sink, int timeout = 60);

std::string RandomData(size_t size, uint32_t seed);

// For its life, every streaming wait of n seconds lasts n milliseconds and
// is written down; real seconds come back with its end.
class ScaledWaits {
 public:
  ScaledWaits();
  ~ScaledWaits();
  ScaledWaits(const ScaledWaits&) = delete;
  ScaledWaits& operator=(const ScaledWaits&) = delete;
  std::vector<int> Seconds() const;  // the waits asked for, in order

 private:
  struct Record;
  std::shared_ptr<Record> m_Record;
};

// One packet the link carried: side, bytes.
struct CarriedPacket {
  int side;
  std::vector<uint8_t> bytes;
  i2p::stream::Packet* View(i2p::stream::Packet& p) const;
};

class StreamingLinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A link with both destinations started; the carried packets are recorded.
  void MakeLink(uint32_t seed = 1, bool ratchets = true, const std::map<std::string, std::string>& options = {},
                const std::vector<i2p::data::PrivateKeys>& keys = {});
  // The same, left for the test to start side by side.
  void MakeUnstartedLink(uint32_t seed = 1, bool ratchets = true,
                         const std::map<std::string, std::string>& options = {},
                         const std::vector<i2p::data::PrivateKeys>& keys = {});
  std::shared_ptr<i2p::stream::Stream> Connect(int from = 0, uint16_t port = 0);
  bool Run(const std::function<bool()>& done, int deadlineMs = 60000) {
    return desttest::RunUntil(m_Io, done, deadlineMs);
  }
  std::vector<CarriedPacket> Carried();

  boost::asio::io_context m_Io;
  std::unique_ptr<StreamingLink> m_Link;
  std::mutex m_CarriedMutex;
  std::vector<CarriedPacket> m_Carried;
  bool m_Record = true;
  // Sees each streaming packet as it is carried, on the sender's thread.
  std::function<void(const CarriedPacket&)> m_OnCarried;
};

}  // namespace streamtest

#endif
