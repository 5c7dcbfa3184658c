// The tunnel line and the pages "tunnels" and "transit_tunnels", on real
// tunnel objects that no network has built.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleTestHelpers.h"
#include "I18NTestHelpers.h"
#include "client/ClientContext.h"
#include "console/TunnelLine.h"
#include "console/TunnelPages.h"
#include "data/PrivateKeys.h"
#include "i18n/I18N.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/Tunnel.h"

namespace {

using i2p::tunnel::TunnelState;

using consoletest::Has;
using consoletest::Text;

// Resets the options before each test and holds a language guard, since one test runs through the
// whole language table. Tunnels are constructed directly and given their state, pool or latency by
// hand, so the lines can be checked without a network.
class TunnelPages : public ::testing::Test {
 protected:
  void SetUp() override { consoletest::SetOptions(); }
  i18ntest::LanguageGuard m_Language;
};

TEST_F(TunnelPages, StateSpanWordsAndShownTexts) {
  struct Case {
    // Kept as an integer so the table can also hold numbers without a named state, such as 200.
    int state;
    std::string span;
  };
  // The class and the word are chosen separately: 2, 4 and 5 share the class "failed" but differ
  // in the word, while 0 and 1 look the same. Anything past the last known state has to fall to
  // "unknown".
  const std::vector<Case> cases = {
      {0, "<span class=\"tunnel building\"> building</span>"},
      {1, "<span class=\"tunnel building\"> building</span>"},
      {2, "<span class=\"tunnel failed\"> declined</span>"},
      {3, "<span class=\"tunnel established\"> established</span>"},
      {4, "<span class=\"tunnel failed\"> test failed</span>"},
      {5, "<span class=\"tunnel failed\"> failed</span>"},
      {6, "<span class=\"tunnel expiring\"> expiring</span>"},
      {7, "<span class=\"tunnel unknown\"> unknown</span>"},
      {200, "<span class=\"tunnel unknown\"> unknown</span>"},
  };
  for (const auto& c : cases) {
    const std::string text = Text([&](std::ostream& s) {
      i2p::http::ShowTunnelDetails(s, static_cast<TunnelState>(c.state), false, 0);
    });
    EXPECT_EQ(text, c.span + ", 0.00 KiB\r\n") << c.state;
  }
}

TEST_F(TunnelPages, DeclinedAndTestFailedAreNeverTranslated) {
  // Walks the whole language table, so a language added later is covered without touching this
  // test. The locale is set before each pair of texts is made, and the key in the message names
  // the language that failed.
  for (const auto& [key, language] : i2p::i18n::languages) {
    i2p::client::context.SetLanguage(language.LocaleFactory());
    const std::string declined = Text(
        [](std::ostream& s) { i2p::http::ShowTunnelDetails(s, i2p::tunnel::eTunnelStateBuildFailed, false, 0); });
    const std::string testFailed = Text(
        [](std::ostream& s) { i2p::http::ShowTunnelDetails(s, i2p::tunnel::eTunnelStateTestFailed, false, 0); });
    EXPECT_TRUE(Has(declined, "\"tunnel failed\"> declined</span>")) << key << ": " << declined;
    EXPECT_TRUE(Has(testFailed, "\"tunnel failed\"> test failed</span>")) << key << ": " << testFailed;
  }
}

TEST_F(TunnelPages, ExploratoryMarkAndTheFullByteCount) {
  // 5 << 30 is 5368709120 bytes, more than 32 bits can hold, so a shortened count would print a
  // smaller number.
  const std::string text = Text([](std::ostream& s) {
    i2p::http::ShowTunnelDetails(s, i2p::tunnel::eTunnelStateEstablished, true, 5ull << 30);
  });
  EXPECT_EQ(text, "<span class=\"tunnel established\"> established (exploratory)</span>, 5.00 GiB\r\n");
}

TEST_F(TunnelPages, LatencyRoundsHalfAMillisecondUp) {
  struct Case {
    int micro;
    std::string shown;
  };
  // The sample is in microseconds and is rounded to the nearest millisecond, halves upward: 1499
  // gives 1 and 1500 gives 2. A measured 0 is still shown, which keeps it apart from a tunnel
  // without any sample.
  for (const Case& c : std::vector<Case>{{1499, " ( 1ms )"}, {1500, " ( 2ms )"}, {0, " ( 0ms )"}}) {
    // A new tunnel for each case, so the latency shown rests on this one sample alone.
    i2p::tunnel::ZeroHopsInboundTunnel tunnel;
    tunnel.AddLatencySample(c.micro);
    const std::string line = Text([&](std::ostream& s) { i2p::http::ShowInboundTunnelLine(s, tunnel, false); });
    EXPECT_TRUE(Has(line, ":me" + c.shown + "<span")) << c.micro << ": " << line;
  }
  // No sample was added here, so the whole latency part must be missing rather than read as zero.
  i2p::tunnel::ZeroHopsOutboundTunnel unknown;
  const std::string line = Text([&](std::ostream& s) { i2p::http::ShowOutboundTunnelLine(s, unknown, false); });
  EXPECT_FALSE(Has(line, " ( ")) << line;
}

TEST_F(TunnelPages, ZeroHopLinesHaveNoHopPart) {
  i2p::tunnel::ZeroHopsInboundTunnel in;
  // The state is set by hand because a fresh tunnel still counts as building, as the pool test
  // below shows.
  in.SetState(i2p::tunnel::eTunnelStateEstablished);
  i2p::tunnel::ZeroHopsOutboundTunnel out;
  out.SetState(i2p::tunnel::eTunnelStateEstablished);
  const std::string inLine = Text([&](std::ostream& s) { i2p::http::ShowInboundTunnelLine(s, in, false); });
  const std::string outLine = Text([&](std::ostream& s) { i2p::http::ShowOutboundTunnelLine(s, out, true); });
  // The id is read back from the tunnel because the test does not choose it. An inbound line has
  // its arrow in front of the id and an outbound one after ":me", so the arrow shows on which side
  // the traffic passes.
  EXPECT_EQ(inLine, "<div class=\"listitem\">&#8658; " + std::to_string(in.GetTunnelID()) +
                        ":me<span class=\"tunnel established\"> established</span>, 0.00 KiB\r\n</div>\r\n");
  EXPECT_EQ(outLine, "<div class=\"listitem\">" + std::to_string(out.GetTunnelID()) +
                         ":me &#8658;<span class=\"tunnel established\"> established (exploratory)</span>, "
                         "0.00 KiB\r\n</div>\r\n");
}

TEST_F(TunnelPages, HopWithoutRecordIsItsFourCharacters) {
  // A freshly made random identity cannot belong to a known router, which is what makes ShowHop
  // fall back to the short form.
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  const auto ident = keys.GetPublic();
  const std::string hop = Text([&](std::ostream& s) { i2p::http::ShowHop(s, *ident); });
  // The fallback is the beginning of the base64 ident hash, the form in which routers are
  // abbreviated.
  EXPECT_EQ(hop, ident->GetIdentHash().ToBase64().substr(0, 4));
}

TEST_F(TunnelPages, TunnelsPageWithoutTunnels) {
  i2p::http::TunnelsFacts facts;
  facts.queueSize = 3;
  facts.tbmQueueSize = 4;
  const std::string page = Text([&](std::ostream& s) { i2p::http::WriteTunnels(s, facts); });
  EXPECT_TRUE(Has(page, "<b>Queue size:</b> 3<br>\r\n<br>\r\n")) << page;
  EXPECT_TRUE(Has(page, "<b>TBM Queue size:</b> 4<br>\r\n<br>\r\n")) << page;
  // Unlike the transit page, which says that there are none, this page keeps both headings with
  // empty lists.
  EXPECT_TRUE(Has(page, "<b>Inbound tunnels:</b><br>\r\n<div class=\"list\">\r\n</div><br>\r\n")) << page;
  EXPECT_TRUE(Has(page, "<b>Outbound tunnels:</b><br>\r\n<div class=\"list\">\r\n</div><br>\r\n")) << page;
}

TEST_F(TunnelPages, ExploratoryByPool) {
  i2p::http::TunnelsFacts facts;
  facts.exploratory = std::make_shared<i2p::tunnel::TunnelPool>(i2p::tunnel::tunnels, 1, 1, 2, 2, 0, 0, false);
  auto mine = std::make_shared<i2p::tunnel::ZeroHopsInboundTunnel>();
  // The two tunnels differ only in their pool. A tunnel is marked as exploratory when its pool is
  // the one named in the facts, and a tunnel without a pool is not.
  mine->SetTunnelPool(facts.exploratory);
  auto other = std::make_shared<i2p::tunnel::ZeroHopsInboundTunnel>();
  facts.inbound = {mine, other};
  const std::string page = Text([&](std::ostream& s) { i2p::http::WriteTunnels(s, facts); });
  EXPECT_TRUE(Has(page, std::to_string(mine->GetTunnelID()) + ":me<span class=\"tunnel building\"> building "
                                                                "(exploratory)</span>"))
      << page;
  // The text runs up to the closing tag right after the word, so an added mark would break the
  // match.
  EXPECT_TRUE(Has(page, std::to_string(other->GetTunnelID()) + ":me<span class=\"tunnel building\"> building</span>"))
      << page;
}

TEST_F(TunnelPages, TransitIdsRightAlignedAndArrowsByKind) {
  i2p::data::IdentHash next;
  i2p::data::Tag<32> key;
  next.Fill(0);
  key.Fill(1);
  // Each kind is given its own id first and 8 as the id for the next hop, and the page shows the
  // first of the two.
  std::vector<std::shared_ptr<i2p::tunnel::TransitTunnel>> transit = {
      std::make_shared<i2p::tunnel::TransitTunnelGateway>(7, next, 8, key, key),
      std::make_shared<i2p::tunnel::TransitTunnelEndpoint>(4000000000u, next, 8, key, key),
      std::make_shared<i2p::tunnel::TransitTunnel>(12345, next, 8, key, key),
  };
  const std::string page = Text([&](std::ostream& s) { i2p::http::WriteTransitTunnels(s, transit); });
  // Ids are padded with spaces to ten characters, the length of the largest 32-bit number: 7 gets
  // nine spaces, 12345 gets five and 4000000000 none. The arrows show the tunnel's sides: a
  // gateway has only the outgoing one, an endpoint only the incoming one, and a plain transit
  // tunnel both.
  EXPECT_TRUE(Has(page, "<td> &nbsp;</td><td class=\"tcell_right\">         7</td><td>&#8658;</td>")) << page;
  EXPECT_TRUE(Has(page, "<td>&#8658;</td><td class=\"tcell_right\">4000000000</td><td> &nbsp;</td>")) << page;
  EXPECT_TRUE(Has(page, "<td>&#8658;</td><td class=\"tcell_right\">     12345</td><td>&#8658;</td>")) << page;
  const std::string none = Text([](std::ostream& s) { i2p::http::WriteTransitTunnels(s, {}); });
  EXPECT_EQ(none, "<b>Transit Tunnels:</b> no transit tunnels currently built.<br>\r\n");
}

}  // namespace
