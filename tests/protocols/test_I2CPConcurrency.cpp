// The I2CP session across threads, with single-thread mode off: the
// destinations' thread sends frames and fills the routing-session cache
// while the server's thread handles SendMessages and other sessions come
// and go, and a reader (as the console does) walks the session table.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "I2CPTestHelpers.h"
#include "base/ByteOrder.h"
#include "protocols/i2cp/I2CPMessages.h"
#include "BuildTestHelpers.h"

namespace {

using namespace i2p::client;
using namespace i2cptest;

TEST(I2CPConcurrency, DestinationThreadSendsWhileTheServerHandlesAndTheTableIsRead) {
  tunneltest::InitTestRouterContext();
  ServerHarness h(false);
  RawClient client(h.Port());
  uint16_t sid = 0;
  ASSERT_TRUE(client.CreateSession(MakeKeys(), sid));
  h.Destinations().at(0)->SetReady(true);

  std::atomic<bool> done{false};
  std::atomic<size_t> walks{0};
  // the console's reading of the table
  std::thread reader([&] {
    while (!done) {
      for (auto& [id, session] : h.Server().GetSessions()) {
        // read once: the session may end between two readings
        uint16_t now = session->GetSessionID();
        if (now != I2CP_NO_SESSION_ID) EXPECT_EQ(now, id);
        if (auto d = session->GetSessionDestination()) d->GetIdentity();
        session->GetDestination();
      }
      walks++;
    }
  });
  // sessions that come and go beside it
  std::thread churn([&] {
    for (int i = 0; i < 20; i++) {
      RawClient other(h.Port());
      uint16_t id = 0;
      if (!other.CreateSession(MakeKeys(), id)) break;
      other.SendFrame(I2CP_DESTROY_SESSION_MESSAGE, {});
      other.WaitClosed();
    }
  });

  auto remote = MakeKeys();
  const int sends = 40, storm = 50;
  for (int i = 0; i < sends; i++)
    ASSERT_TRUE(client.SendFrame(I2CP_SEND_MESSAGE_MESSAGE,
                                 SendMessagePayload(sid, *remote.GetPublic(), Text("STORM " + std::to_string(storm)),
                                                    uint32_t(i + 1))));
  // every payload and both statuses of every send, with ids counting up
  uint8_t type = 0;
  Bytes payload;
  int payloads = 0, finals = 0;
  uint32_t nextID = 0;
  bool inOrder = true;
  while (finals < sends) {
    ASSERT_TRUE(client.ReadFrame(type, payload, 30000));
    if (type == I2CP_MESSAGE_PAYLOAD_MESSAGE || type == I2CP_MESSAGE_STATUS_MESSAGE) {
      if (bufbe32toh(payload.data() + 2) != nextID++) inOrder = false;
    }
    if (type == I2CP_MESSAGE_PAYLOAD_MESSAGE) payloads++;
    if (type == I2CP_MESSAGE_STATUS_MESSAGE && payload.at(6) == 4) finals++;
  }
  churn.join();
  done = true;
  reader.join();
  EXPECT_EQ(payloads, sends * storm);
  EXPECT_TRUE(inOrder);
  EXPECT_GT(walks.load(), 0u);
  h.Stop();
}

}  // namespace
