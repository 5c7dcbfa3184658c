// The HTTP proxy stopped from another thread, as the client context stops it
// on a reload, while its connections run on the destinations' thread: some
// still reading their heads, some waiting for streams that come only after
// the stop, some piping a large answer. Every browser socket ends, the
// late streams are closed, and nothing is left in the proxy.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProxyLinkTestHelpers.h"
#include "destination/Stream.h"

namespace {

using boost::asio::ip::tcp;

class HTTPProxyConcurrency : public proxytest::ProxyLinkTest {};

TEST_F(HTTPProxyConcurrency, StoppedFromAnotherThreadWhileConnectionsReadAwaitStreamsAndPipe) {
  proxytest::Site site(std::string(8 << 20, 'p'));
  StartSiteTunnel(site.Port());
  i2p::data::IdentHash waiting;
  waiting.Fill(9);
  m_Names.Add("waiting.i2p", waiting);
  auto proxy = std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, "", true, false, Side(0));
  proxy->SetSources({&m_Names, nullptr});
  std::vector<i2p::client::StreamRequestComplete> pending;  // on the destinations' thread only
  i2p::client::StreamSource source;
  source.createStream = [&](i2p::client::StreamRequestComplete complete, const i2p::data::IdentHash& ident,
                            uint16_t port) {
    if (ident == waiting)
      pending.push_back(std::move(complete));
    else
      complete(NewStream(0, port));
  };
  proxy->SetStreamSource(source);
  proxy->Start();
  m_Services.push_back(proxy);

  std::vector<std::shared_ptr<tcp::socket> > reading, awaiting, piping;
  for (int i = 0; i < 3; i++) {
    reading.push_back(Dial(proxy));
    Send(*reading.back(), "GET http://site.i2p/ HTTP/1.1\r\nHost: si");
    awaiting.push_back(Dial(proxy));
    Send(*awaiting.back(), "GET http://waiting.i2p/ HTTP/1.1\r\n\r\n");
  }
  // the site answers one connection at a time: one pipes, the other waits for it
  for (int i = 0; i < 2; i++) {
    piping.push_back(Dial(proxy));
    Send(*piping.back(), "GET http://site.i2p/big HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
  }
  std::string first;
  ASSERT_TRUE(ReadUntil(*piping[0], first, std::string(4096, 'p')));
  ASSERT_TRUE(Run([&] { return pending.size() == 3; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    proxy->Stop();
    stopped = true;
  });
  ASSERT_TRUE(Run([&] { return stopped.load(); }));
  stopper.join();

  // the streams come late: nobody takes them
  std::vector<std::shared_ptr<i2p::stream::Stream> > late;
  for (auto& complete : pending) {
    late.push_back(NewStream(0, 80));
    complete(late.back());
  }
  pending.clear();
  for (auto* group : {&reading, &awaiting, &piping})
    for (auto& s : *group) {
      std::string got;
      EXPECT_TRUE(ReadToEnd(*s, got));
      EXPECT_EQ(got.find("HTTP/1.1 500"), std::string::npos);  // ended, not answered
    }
  EXPECT_TRUE(Run([&] {
    for (auto& s : late)
      if (s->GetStatus() == i2p::stream::eStreamStatusNew || s->GetStatus() == i2p::stream::eStreamStatusOpen)
        return false;
    return true;
  }));
  EXPECT_TRUE(Run([&] { return proxy->GetNumHandlers() == 0; }));
}

}  // namespace
