// The page "transports" written from session views: order, folds, arrows,
// marks and the duplicate endpoint rule.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "ConsoleTestHelpers.h"
#include "console/TransportPages.h"

namespace {

using i2p::http::SessionView;

using consoletest::Has;

// Builds an incoming session with no traffic and no marks; tests then set only the fields they are
// about. The address is parsed from text, so the IP version follows from how it is written.
SessionView View(const std::string& address, uint16_t port, bool established = true) {
  SessionView v;
  v.address = boost::asio::ip::make_address(address);
  v.port = port;
  v.established = established;
  v.abbreviation = "AbCd";
  return v;
}

// The name serves twice: as the heading of the fold and, in lower case, as part of its id, so
// "SSU2" leads to slide_ssu2.
std::string Page(const std::vector<SessionView>& sessions, const std::string& name) {
  std::stringstream s;
  i2p::http::WriteTransportSessions(s, sessions, name);
  return s.str();
}

TEST(TransportPages, ArrowsPointFromTheSideThatOpened) {
  SessionView out = View("10.0.0.2", 4000);
  out.outgoing = true;
  // 5 << 32 is 21474836480, too large for 32 bits, so a counter cut short on its way to the page
  // would be noticed. The sent count is printed before the received one.
  out.sent = 5ull << 32;
  out.received = 3;
  SessionView in = View("10.0.0.1", 5000);
  // The sessions are passed with the higher address first, so the order check below cannot succeed
  // by leaving them as they came.
  const std::string page = Page({out, in}, "NTCP2");
  EXPECT_TRUE(Has(page, "<div class=\"listitem\"> &#8658; AbCd: 10.0.0.2:4000 &nbsp;  [21474836480:3]</div>\r\n"))
      << page;
  EXPECT_TRUE(Has(page, "<div class=\"listitem\"> &nbsp; AbCd: 10.0.0.1:5000 &#8658;  [0:0]</div>\r\n")) << page;
  // ordered by endpoint, not by the table
  EXPECT_LT(page.find("10.0.0.1:"), page.find("10.0.0.2:"));
}

TEST(TransportPages, CountsEstablishedOnlyAndIPv6InItsOwnFold) {
  // One established and one unestablished session for each IP version, so each fold must count 1
  // and list only that one.
  const std::string page = Page({View("fd00::3", 7), View("10.0.0.1", 1), View("10.0.0.9", 2, false),
                                 View("fd00::2", 8, false)},
                                "SSU2");
  EXPECT_TRUE(Has(page, "<label for=\"slide_ssu2\"><b>SSU2</b> ( 1 )</label>")) << page;
  EXPECT_TRUE(Has(page, "<label for=\"slide_ssu2v6\"><b>SSU2v6</b> ( 1 )</label>")) << page;
  EXPECT_TRUE(Has(page, "AbCd: [fd00::3]:7 ")) << page;
  EXPECT_FALSE(Has(page, "10.0.0.9")) << page;
  EXPECT_FALSE(Has(page, "fd00::2")) << page;
  EXPECT_TRUE(Has(page, "<div class=\"slidecontent list\">\r\n")) << page;
  EXPECT_TRUE(Has(page, "<div class=\"listitem\">&nbsp; </div>\r\n</div>\r\n</div>\r\n")) << page;
  // only IPv6: no IPv4 fold
  const std::string only6 = Page({View("fd00::3", 7)}, "NTCP2");
  // The closing quote is part of the search, as slide_ntcp2 is also the beginning of
  // slide_ntcp2v6.
  EXPECT_FALSE(Has(only6, "\"slide_ntcp2\"")) << only6;
  EXPECT_TRUE(Has(only6, "\"slide_ntcp2v6\"")) << only6;
  // Without an established session there is no heading or empty fold either, just an empty string.
  EXPECT_EQ(Page({View("10.0.0.9", 2, false)}, "NTCP2"), "");
}

TEST(TransportPages, MarksForTagQueueSlownessAndVersion) {
  struct Case {
    uint32_t tag;
    size_t queue;
    bool slow;
    int version;
    std::string marks;
  };
  // Zero for the tag or the queue means no mark, and version 2 has none either, while 3 and 4 show
  // their number. Marks that are present keep this order.
  const std::vector<Case> cases = {
      {0, 0, false, 2, " [0:0]</div>"},
      {0, 0, false, 4, " [0:0] [pq=4]</div>"},
      {4000000000u, 3, true, 3, " [0:0] [itag:4000000000] [queue:3] [slow] [pq=3]</div>"},
  };
  for (const auto& c : cases) {
    SessionView v = View("10.0.0.1", 1);
    v.relayTag = c.tag;
    v.sendQueue = c.queue;
    v.slow = c.slow;
    v.version = c.version;
    const std::string page = Page({v}, "SSU2");
    EXPECT_TRUE(Has(page, "&#8658; " + c.marks)) << page;
  }
}

TEST(TransportPages, TheFirstOfTwoSessionsOnOneEndpointIsKept) {
  testutil::LogCapture log(eLogError);
  // The endpoint is claimed before the established state is looked at. This session therefore
  // shuts out the two after it and is then not shown itself, which leaves the page empty.
  SessionView first = View("10.0.0.1", 1, false);  // kept, though not established
  SessionView second = View("10.0.0.1", 1);
  second.sent = 99;
  SessionView third = View("10.0.0.1", 1);
  const std::string page = Page({first, second, third}, "SSU2");
  EXPECT_EQ(page, "");
  log.Flush();
  int lines = 0;
  for (const auto& line : log.Lines())
    if (Has(line, "HTTPServer: Duplicate remote endpoint detected: 10.0.0.1:1")) lines++;
  // One line for each session dropped, not one per endpoint: three sessions less the one kept.
  EXPECT_EQ(lines, 2);
  // the established one first: it is the one shown
  const std::string shown = Page({second, first}, "SSU2");
  // The 99 bytes belong to the established session, which proves that position in the list decides
  // which of the two stays.
  EXPECT_TRUE(Has(shown, "[99:0]")) << shown;
  EXPECT_TRUE(Has(shown, "( 1 )")) << shown;
}

}  // namespace
