// The streaming destination's stream tables under other threads: streams
// created, deleted and listed from outside while the owner's thread
// receives a transfer, then a stop from outside. The length of streaming
// waits is replaced meanwhile too, while both threads arm receive timers.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <chrono>
#include <thread>


#include "BuildTestHelpers.h"
#include "data/LeaseSet.h"
#include "destination/Streaming.h"
#include "support/StreamingLink.h"

namespace {

using i2p::stream::Stream;

using streamtest::ServiceThread;

// Runs two linked destinations on a service thread each and sends 256 KiB from side 0 to side 1,
// while a third thread keeps creating, deleting and listing streams on side 0. The main thread
// sets up the link, starts the transfer and waits on the shared atomic count of received bytes.
// The transfer has to arrive complete in spite of the churn. Both endpoints are then stopped from
// the main thread while their services still run, and the link is taken down last.
TEST(StreamingConcurrency, TablesChangedFromOtherThreadsWhileTheOwnerReceives) {
  tunneltest::InitTestRouterContext();
  ServiceThread t0, t1;
  auto link = std::make_unique<streamtest::StreamingLink>(t0.Io(), t1.Io(), 7);
  std::atomic<size_t> received{0};
  std::promise<void> started;
  boost::asio::post(t0.Io(), [&] { started.set_value(); });
  started.get_future().wait();
  // Start touches both sides' pools and caches: each on its own thread.
  t0.Wait([&] { link->StartSide(0); });
  t1.Wait([&] { link->StartSide(1); });
  // Each share runs on the other side's thread and only after both sides have started. The
  // FindLeaseSet below depends on side 1's share.
  t1.Wait([&] { link->ShareLeaseSet(0); });
  t0.Wait([&] { link->ShareLeaseSet(1); });
  auto client = link->Side(0), server = link->Side(1);
  std::promise<void> accepting;
  boost::asio::post(t1.Io(), [&] {
    server->AcceptStreams([&received](std::shared_ptr<Stream> s) {
      if (!s) return;
      auto buf = std::make_shared<std::array<uint8_t, 4096> >();
      auto self = std::make_shared<std::function<void()> >();
      *self = [s, buf, &received, self]() {
        s->AsyncReceive(boost::asio::buffer(*buf),
                        [buf, &received, self](const boost::system::error_code& ecode, size_t n) {
                          received += n;
                          // Bytes that come with an error still count and reading goes on; only an
                          // error with no bytes ends the loop.
                          if (!ecode || n) (*self)();
                          else *self = nullptr;
                        },
                        5);
      };
      (*self)();
    });
    accepting.set_value();
  });
  accepting.get_future().wait();
  auto remote = client->FindLeaseSet(server->GetIdentHash());
  ASSERT_TRUE(remote);
  std::string data(256 * 1024, 'x');
  auto sender = client->CreateStream(remote, 0);
  ASSERT_TRUE(sender);
  sender->AsyncSend(reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr);

  auto endpoint = client->GetStreamingDestination();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      // The same stream is deleted twice, by its receive ID and then by pointer, so the second
      // call meets one already deleted.
      auto s = endpoint->CreateNewOutgoingStream(remote, 0);
      endpoint->DeleteStream(s->GetRecvStreamID());
      endpoint->DeleteStream(s);
      (void)client->GetAllStreams();
      (void)endpoint->GetNumStreams();
      // Seconds map to the same seconds, so only the installed function changes, never a wait's
      // length.
      i2p::stream::SetStreamingWait(
          [](int seconds) -> std::chrono::steady_clock::duration { return std::chrono::seconds(seconds); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      i2p::stream::SetStreamingWait(nullptr);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < data.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag is read only at the top of the loop, so the last pass still clears the wait function
  // before join returns.
  stop = true;
  churn.join();
  EXPECT_EQ(received.load(), data.size());
  // Stops from this thread while both services still run.
  endpoint->Stop();
  server->GetStreamingDestination()->Stop();
  sender = nullptr;
  // These posts queue behind whatever the two Stop calls posted, so waiting for both comes before
  // the link is dismantled.
  std::promise<void> stopped0, stopped1;
  boost::asio::post(t0.Io(), [&] { stopped0.set_value(); });
  boost::asio::post(t1.Io(), [&] { stopped1.set_value(); });
  stopped0.get_future().wait();
  stopped1.get_future().wait();
  streamtest::StopLink(link, t0, t1);
}

}  // namespace
