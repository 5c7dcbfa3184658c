// The pages "local_destinations" and "local_destination": the writers on
// facts tables, and the lookup and the copy on a destination's own thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ConsoleTestHelpers.h"
#include "client/ClientContext.h"
#include "console/ConsoleRequest.h"
#include "console/DestinationPages.h"

namespace {

using i2p::http::DestinationFacts;

std::string Text(const std::function<void(std::ostream&)>& write) {
  std::stringstream s;
  write(s);
  return s.str();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
