// The pages "local_destinations" and "local_destination": the writers on
// facts tables, and the lookup and the copy on a destination's own thread.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ConsoleTestHelpers.h"
#include "I2CPPageTestHelpers.h"
#include "client/ClientContext.h"
#include "console/ConsoleRequest.h"
#include "console/DestinationPages.h"

namespace {

using i2p::http::DestinationFacts;

using consoletest::Has;
using consoletest::Text;

class DestinationPages : public ::testing::Test {
 protected:
  void SetUp() override { consoletest::SetOptions(); }
};

DestinationFacts SomeDestination() {
  DestinationFacts f;
  f.base32 = std::string(52, 'q');
  f.base64 = "IDENT~BASE64";
  return f;
}

TEST_F(DestinationPages, RegistrationFormOnlyForAPublicUnencryptedDestinationWithAToken) {
  struct Case {
    bool isPublic, encrypted;
    uint32_t token;
    bool form, b33;
  };
  const std::vector<Case> cases = {
      {true, false, 9, true, false},  {false, false, 9, false, false}, {true, true, 9, false, true},
      {true, false, 0, false, false}, {false, true, 0, false, true},
  };
  for (const auto& c : cases) {
    DestinationFacts f = SomeDestination();
    f.isPublic = c.isPublic;
    f.encrypted = c.encrypted;
    f.b33 = "b33text";
    const std::string page = Text([&](std::ostream& s) { i2p::http::WriteLeaseSetDestination(s, f, c.token); });
    EXPECT_EQ(Has(page, "id=\"slide-regaddr\""), c.form) << c.isPublic << c.encrypted << c.token;
    EXPECT_EQ(Has(page, "id=\"slide-b33\""), c.b33) << c.isPublic << c.encrypted << c.token;
    if (c.form) {
      EXPECT_TRUE(Has(page, "name=\"token\" value=\"9\"")) << page;
      EXPECT_TRUE(Has(page, "name=\"b32\" value=\"" + f.base32 + "\"")) << page;
    }
    if (c.b33) EXPECT_TRUE(Has(page, "b33text.b32.i2p<br>")) << page;
  }
}

TEST_F(DestinationPages, LeaseSetsTableWithExpireButtonsAndIncompatibleCrypto) {
  DestinationFacts f = SomeDestination();
  EXPECT_TRUE(Has(Text([&](std::ostream& s) { i2p::http::WriteLeaseSetDestination(s, f, 5); }),
                  "<b>LeaseSets:</b> <i>0</i><br>\r\n<br>\r\n"));
  f.leaseSets = {{std::string(52, 'b'), 3, 4}, {std::string(52, 'c'), 1, -1}};
  const std::string page = Text([&](std::ostream& s) { i2p::http::WriteLeaseSetDestination(s, f, 5); });
  EXPECT_TRUE(Has(page, "<b>LeaseSets:</b> <i>2</i>")) << page;
  EXPECT_TRUE(Has(page, "?cmd=expirelease&b32=" + f.base32 + "&lease=" + std::string(52, 'b') + "&token=5\""))
      << page;
  EXPECT_TRUE(Has(page, "<td>3</td><td>4</td>")) << page;
  EXPECT_TRUE(Has(page, "<td>1</td><td>n/a</td>")) << page;
}

TEST_F(DestinationPages, OutgoingTagsSummedAndEciesOnlyWithIncomingTags) {
  DestinationFacts f = SomeDestination();
  f.incomingTags = 3;
  f.outgoingSessions = {{"x.b32.i2p", 4000000000u}, {"y.b32.i2p", 294967297u}};
  std::string page = Text([&](std::ostream& s) { i2p::http::WriteLeaseSetDestination(s, f, 0); });
  EXPECT_TRUE(Has(page, "Incoming: <i>3</i>")) << page;
  EXPECT_TRUE(Has(page, "Outgoing: <i>1</i>")) << page;  // the 32-bit total wraps
  EXPECT_FALSE(Has(page, "ECIESx25519")) << page;
  f.eciesIncomingTags = 2;
  page = Text([&](std::ostream& s) { i2p::http::WriteLeaseSetDestination(s, f, 0); });
  EXPECT_TRUE(Has(page, "<b>ECIESx25519</b><br>\r\nIncoming Tags: <i>2</i><br>\r\nTags sessions: <i>0</i>")) << page;
}

TEST_F(DestinationPages, StreamRowsCloseButtonFixmeAndUnknownRemote) {
  DestinationFacts f = SomeDestination();
  i2p::http::StreamFacts running;
  running.recvStreamID = 4000000001u;
  running.remote = std::string(52, 'r') + ".b32.i2p";
  running.sent = 5ull << 32;
  running.rtt = -1;
  i2p::http::StreamFacts unopened;  // no id and no remote yet
  f.streams = {running, unopened};
  const std::string page = Text([&](std::ostream& s) { i2p::http::WriteStreams(s, f, 77); });
  EXPECT_TRUE(Has(page, "?cmd=closestream&b32=" + f.base32 + "&streamID=4000000001&token=77\"")) << page;
  EXPECT_TRUE(Has(page, "title=\"" + running.remote + "\">rrrrrrrrrrrr&hellip;.b32.i2p</td><td>21474836480</td>"))
      << page;
  EXPECT_TRUE(Has(page, "<td>-1</td>")) << page;
  EXPECT_TRUE(Has(page, "<tr><td>0</td><td> !! FIXME !! </td><td class=\"streamdest\" title=\"unknown\">unknown</td>"))
      << page;
}

TEST_F(DestinationPages, LocalDestinationsLinksAndEscapedNicknames) {
  const std::string d = std::string(52, 'a');
  std::vector<i2p::http::I2CPEntry> i2cp = {{7, "<b>x</b>&'\"", "z.b32.i2p"}};
  const std::string page = Text([&](std::ostream& s) { i2p::http::WriteLocalDestinations(s, {d}, i2cp); });
  EXPECT_TRUE(Has(page, "<a href=\"/?page=local_destination&b32=" + d + "\">" + d + ".b32.i2p</a>")) << page;
  EXPECT_TRUE(Has(page, "?page=i2cp_local_destination&i2cp_id=7\">[ &lt;b&gt;x&lt;/b&gt;&amp;&#039;&quot; ]</a> "
                        "&#8660; z.b32.i2p"))
      << page;
  const std::string none = Text([&](std::ostream& s) { i2p::http::WriteLocalDestinations(s, {}, std::nullopt); });
  EXPECT_EQ(none, "<b>Local Destinations:</b><br>\r\n<div class=\"list\">\r\n</div>\r\n<br>\r\n");
}

TEST_F(DestinationPages, I2CPIdsReadAsIntegersAndNarrowed) {
  struct Case {
    std::string text;
    int id;  // -1: the request is abandoned
  };
  const std::vector<Case> cases = {{"7", 7},         {" 7x", 7},        {"65543", 7},         {"+7", 7},
                                   {"-1", 65535},    {"65536", 0},      {"x", -1},            {"", -1},
                                   {" ", -1},        {"2147483648", -1}, {"-2147483649", -1}, {"2147483647", 65535}};
  for (const auto& c : cases) {
    if (c.id < 0)
      EXPECT_THROW(i2p::http::ParseI2CPId(c.text), i2p::http::BadNumber) << c.text;
    else
      EXPECT_EQ(i2p::http::ParseI2CPId(c.text), c.id) << c.text;
  }
}

TEST_F(DestinationPages, I2CPPageWithoutServer) {
  ASSERT_EQ(i2p::client::context.GetI2CPServer(), nullptr);
  const std::string page = Text([](std::ostream& s) { i2p::http::ShowI2CPLocalDestination(s, "x"); });
  EXPECT_TRUE(Has(page, "I2CP is not enabled")) << page;
  EXPECT_FALSE(Has(page, "Local Destination")) << page;
}

// An I2CP server on loopback whose sessions are made by real frames, each
// with a lease-set destination but for those nicknamed "bare".
class I2CPPages : public DestinationPages {
 protected:
  std::string Page(const std::string& id) {
    return Text([&](std::ostream& s) { i2p::http::WriteI2CPLocalDestination(s, &m_Harness.Server(), id); });
  }

  i2cptest::ServerHarness m_Harness{true, consoletest::MakePageDestination};
};

TEST_F(I2CPPages, ASessionIsFoundByItsIdReadAsAnInteger) {
  i2cptest::RawClient client(m_Harness.Port());
  ASSERT_TRUE(client.IsConnected());
  std::string base32;
  uint16_t id = 0;
  ASSERT_TRUE(consoletest::CreateI2CPSession(client, "<b>x</b>&'\"", id, base32));
  const std::string shown = "<textarea readonly cols=\"80\" rows=\"1\">" + base32 + "</textarea>";
  for (const std::string& value : {std::to_string(id), " " + std::to_string(id) + "x", std::to_string(id + 65536)}) {
    SCOPED_TRACE(value);
    const std::string page = Page(value);
    EXPECT_EQ(page.rfind("<b>I2CP Local Destination:</b><br>\r\n<br>\r\n", 0), 0u) << page;
    EXPECT_TRUE(Has(page, shown)) << page;
    EXPECT_FALSE(Has(page, "I2CP session not found")) << page;
    // token 0: no registration form
    EXPECT_FALSE(Has(page, "slide-regaddr")) << page;
    EXPECT_FALSE(Has(page, "Streams")) << page;
  }
  // another id, and the ids that are no number
  const std::string other = Page(std::to_string(static_cast<uint16_t>(id + 1)));
  EXPECT_TRUE(Has(other, "I2CP session not found")) << other;
  EXPECT_FALSE(Has(other, shown)) << other;
  for (const char* bad : {"x", ""}) EXPECT_THROW(Page(bad), i2p::http::BadNumber) << bad;
  const std::string off = Text([](std::ostream& s) { i2p::http::WriteI2CPLocalDestination(s, nullptr, "1"); });
  EXPECT_TRUE(Has(off, "I2CP is not enabled")) << off;
  EXPECT_FALSE(Has(off, "Local Destination")) << off;
}

TEST_F(I2CPPages, LocalDestinationsListTheSessionsWithADestinationAsText) {
  auto none = i2p::http::GatherI2CPSessions(m_Harness.Server());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // one session a connection
  i2cptest::RawClient first(m_Harness.Port()), second(m_Harness.Port()), third(m_Harness.Port());
  std::map<uint16_t, std::string> made;  // id, base32
  std::string base32;
  uint16_t marked = 0, bare = 0, plain = 0;
  ASSERT_TRUE(consoletest::CreateI2CPSession(first, "<b>x</b>&'\"", marked, base32));
  made[marked] = base32;
  ASSERT_TRUE(consoletest::CreateI2CPSession(second, "bare", bare, base32));
  made[bare] = base32;
  ASSERT_TRUE(consoletest::CreateI2CPSession(third, "plain", plain, base32));
  made[plain] = base32;

  auto entries = i2p::http::GatherI2CPSessions(m_Harness.Server());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  for (size_t i = 1; i < entries->size(); i++) EXPECT_LT((*entries)[i - 1].id, (*entries)[i].id);
  const std::string page = Text([&](std::ostream& s) { i2p::http::WriteLocalDestinations(s, {}, entries); });
  EXPECT_TRUE(Has(page, "<b>I2CP Local Destinations:</b><br>\r\n")) << page;
  EXPECT_TRUE(Has(page, "?page=i2cp_local_destination&i2cp_id=" + std::to_string(marked) +
                            "\">[ &lt;b&gt;x&lt;/b&gt;&amp;&#039;&quot; ]</a> &#8660; " + made[marked] + ".b32.i2p"))
      << page;
  EXPECT_TRUE(Has(page, "?page=i2cp_local_destination&i2cp_id=" + std::to_string(plain) + "\">[ plain ]</a> &#8660; " +
                            made[plain] + ".b32.i2p"))
      << page;
  // the session without a lease-set destination is left out
  EXPECT_FALSE(Has(page, "i2cp_id=" + std::to_string(bare) + "\"")) << page;
  EXPECT_FALSE(Has(page, made[bare])) << page;
  EXPECT_FALSE(Has(page, "<b>x</b>")) << page;
}

// A destination on a service of the test's own, registered in the context.
class LiveDestination : public DestinationPages {
 protected:
  void TearDown() override {
    if (m_Dest) i2p::client::context.DeleteLocalDestination(m_Dest);
    m_Work.reset();
    m_Io.stop();
    if (m_Thread.joinable()) m_Thread.join();
  }
  void Run() {
    m_Thread = std::thread([this] { m_Io.run(); });
  }
  boost::asio::io_context m_Io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
      boost::asio::make_work_guard(m_Io)};
  std::thread m_Thread;
  std::shared_ptr<i2p::client::ClientDestination> m_Dest;
};

TEST_F(LiveDestination, Base32WithExtraCharactersFindsItAndLinksCarryItsOwn) {
  Run();
  m_Dest = i2p::client::context.CreateNewLocalDestination(m_Io, true);
  const std::string own = m_Dest->GetIdentHash().ToBase32();
  const std::string page =
      Text([&](std::ostream& s) { i2p::http::ShowLocalDestination(s, own + "abcd", 12); });
  EXPECT_FALSE(Has(page, "Such destination is not found")) << page;
  EXPECT_TRUE(Has(page, "name=\"b32\" value=\"" + own + "\">")) << page;
  EXPECT_TRUE(Has(page, "<textarea readonly cols=\"80\" rows=\"1\">" + own + "</textarea>")) << page;
  EXPECT_FALSE(Has(page, own + "abcd")) << page;
  // a shorter text, or one that decodes to another hash, finds nothing
  for (const std::string& bad : {own.substr(0, 51), std::string(52, 'a'), std::string()}) {
    const std::string none = Text([&](std::ostream& s) { i2p::http::ShowLocalDestination(s, bad, 12); });
    EXPECT_TRUE(Has(none, "Such destination is not found")) << bad;
  }
}

TEST_F(LiveDestination, AThreadThatDoesNotAnswerMeetsTheDeadline) {
  // the service is never run: the posted copy waits for ever
  m_Dest = i2p::client::context.CreateNewLocalDestination(m_Io, false);
  auto facts = i2p::http::GatherDestination(m_Dest, true, std::chrono::milliseconds(50));
  EXPECT_FALSE(facts.has_value());
  Run();
  facts = i2p::http::GatherDestination(m_Dest, true);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->base32, m_Dest->GetIdentHash().ToBase32());
}

}  // namespace
