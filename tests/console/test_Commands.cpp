// The console's commands through the request handler, on a router control
// that records what they ask: tokens, each command's effect and result, and
// the commands page.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleTestHelpers.h"
#include "FakeDaemonControl.h"
#include "I18NTestHelpers.h"
#include "base/Log.h"
#include "client/ClientContext.h"
#include "common/LogCapture.h"
#include "console/Commands.h"
#include "console/DaemonControl.h"
#include "console/HTTPServer.h"
#include "console/RequestHandler.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"

namespace {

using consoletest::RecordingControl;
using i2p::http::BadNumber;
using i2p::http::HTTPRes;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    consoletest::SetOptions({"--http.webroot=/console/"});
    m_Site = consoletest::MarkerSite(m_Control);
    m_Site->tokens = i2p::http::TokenTable([this] { return m_Now; });
  }
  void TearDown() override { consoletest::SetOptions(); }

  HTTPRes Send(const std::string& target) { return consoletest::Handle(*m_Site, target); }
  // A commands page's token, as a page view makes it.
  std::string Token() {
    auto page = Send("/?page=commands");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex("\\[commands (\\d+)\\]"))) << page.body;
    return m[1];
  }
  // The command with a fresh token.
  HTTPRes Run(const std::string& query) { return Send("/?" + query + "&token=" + Token()); }

  RecordingControl m_Control;
  std::unique_ptr<i2p::http::ConsoleSite> m_Site;
  uint32_t m_Now = 1000000;
};

bool Has(const HTTPRes& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

TEST_F(Commands, ATokenWorksUntilAPageWithATokenFindsItOld) {
  const std::string token = Token();
  for (int i = 0; i < 2; i++) {  // any number of times
    auto r = Send("/?cmd=run_peer_test&token=" + token);
    EXPECT_TRUE(Has(r, "<b>SUCCESS</b>:&nbsp;Command accepted")) << r.body;
  }
  m_Now += 30;  // 30 seconds old stays
  EXPECT_TRUE(Has(Send("/?page=local_destination&b32=x"), "[local_destination x "));
  m_Now += 10;  // 40 seconds old: still there, no page made a token since
  EXPECT_TRUE(Has(Send("/?page=tunnels"), "[tunnels 0]"));  // a page without a token
  EXPECT_TRUE(Has(Send("/?cmd=run_peer_test&token=" + token), "Command accepted"));
  EXPECT_EQ(m_Control.calls.size(), 3u);
  Token();  // the next page with a token drops it
  auto r = Send("/?cmd=run_peer_test&token=" + token);
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(Has(r, "<b>ERROR:</b>&nbsp;Invalid token<br>")) << r.body;
  EXPECT_EQ(r.get_header("Refresh"), "");
  EXPECT_EQ(m_Control.calls.size(), 3u);
}

TEST_F(Commands, WithoutAnIssuedTokenNothingRuns) {
  const std::string token = Token();
  const std::string other = std::to_string((std::stoul(token) + 1) & 0x7FFFFFFF);
  for (const std::string& target :
       std::vector<std::string>{"/?cmd=terminate", "/?cmd=terminate&token=", "/?cmd=terminate&token=" + other}) {
    auto r = Send(target);
    EXPECT_TRUE(Has(r, "Invalid token")) << target;
  }
  // what follows the digits does not matter; the value is not decoded
  EXPECT_TRUE(Has(Send("/?cmd=run_peer_test&token=+" + token + "xyz"), "Command accepted"));
  EXPECT_THROW(Send("/?cmd=run_peer_test&token=%20" + token), BadNumber);
  EXPECT_EQ(m_Control.calls, std::vector<std::string>{"peertest"});
  EXPECT_THROW(Send("/?cmd=terminate&token=abc"), BadNumber);
  EXPECT_THROW(Send("/?cmd=terminate&token=2147483648"), BadNumber);
  EXPECT_EQ(m_Control.calls, std::vector<std::string>{"peertest"});
}

TEST_F(Commands, EachSimpleCommandDoesItsPartAndGoesBackToTheCommandsPage) {
  struct Case {
    std::string query;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"cmd=run_peer_test", {"peertest"}},
      {"cmd=reload_tunnels_config", {"reload"}},
      {"cmd=disable_transit", {"transit off"}},
      {"cmd=enable_transit", {"transit on"}},
      {"cmd=shutdown_start", {"transit off", "graceful"}},
      {"cmd=shutdown_cancel", {"transit on", "cancel"}},
      {"cmd=terminate", {"stop"}},
      {"cmd=set_loglevel&level=debug", {"loglevel debug"}},
      {"cmd=set_loglevel&level=DEBUG", {}},
      {"cmd=setlanguage&lang=english", {}},  // the current one
      {"cmd=setlanguage&lang=russian", {"language russian"}},
      {"cmd=setlanguage&lang=klingon", {"language klingon"}},  // the selection falls back itself
      {"cmd=reload_css", {}},
      {"cmd=limittransit&limit=2", {"limit 2"}},
      {"cmd=limittransit&limit=10000000", {"limit 10000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    m_Control.calls.clear();
    testutil::LogCapture log;
    auto r = Run(c.query);
    EXPECT_EQ(m_Control.calls, c.calls);
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(Has(r, "<b>SUCCESS</b>:&nbsp;Command accepted<br><br>")) << r.body;
    EXPECT_TRUE(Has(r, "<a href=\"/console/?page=commands\">Back to commands list</a>"));
    EXPECT_TRUE(Has(r, "<p>You will be redirected in 5 seconds</p>"));
    EXPECT_EQ(r.get_header("Refresh"), "5; url=/console/?page=commands");
    EXPECT_EQ(log.Contains("HTTPServer: Unknown loglevel set attempted"), c.query.find("DEBUG") != std::string::npos);
  }
}

TEST_F(Commands, TheTransitLimitStaysWithinItsRange) {
  for (const char* limit : {"1", "0", "10000001", "4294967298", "-1"}) {
    SCOPED_TRACE(limit);
    m_Control.calls.clear();
    auto r = Run(std::string("cmd=limittransit&limit=") + limit);
    EXPECT_TRUE(m_Control.calls.empty());
    EXPECT_TRUE(Has(r, "<b>ERROR</b>:&nbsp;Transit tunnels count must be at least 2 and not exceed 10000000<br><br>"))
        << r.body;
    EXPECT_TRUE(Has(r, "Back to commands list"));
    EXPECT_EQ(r.get_header("Refresh"), "5; url=/console/?page=commands");
  }
  EXPECT_THROW(Run("cmd=limittransit&limit=many"), BadNumber);
  EXPECT_THROW(Run("cmd=limittransit"), BadNumber);
}

TEST_F(Commands, DestinationCommandsReportAndReturnToTheDestination) {
  m_Control.destination = "abc";
  m_Control.stream = 77;
  m_Control.leaseSet = "remote";
  struct Case {
    std::string query;
    std::string outcome;
    std::string b32;
  };
  const std::vector<Case> cases = {
      {"cmd=closestream&b32=abc&streamID=0", "<b>ERROR</b>:&nbsp;StreamID can't be null", "abc"},
      {"cmd=closestream&b32=zzz&streamID=0", "<b>ERROR</b>:&nbsp;StreamID can't be null", "zzz"},
      {"cmd=closestream&b32=zzz&streamID=77", "<b>ERROR</b>:&nbsp;Destination not found", "zzz"},
      {"cmd=closestream&b32=abc&streamID=77", "<b>SUCCESS</b>:&nbsp;Stream closed", "abc"},
      {"cmd=closestream&b32=abc&streamID=78", "<b>ERROR</b>:&nbsp;Stream not found or already was closed", "abc"},
      {"cmd=expirelease&b32=abc&lease=remote", "<b>SUCCESS</b>:&nbsp;LeaseSet expiration time updated", "abc"},
      {"cmd=expirelease&b32=abc&lease=other", "<b>ERROR</b>:&nbsp;LeaseSet is not found or already expired", "abc"},
      {"cmd=expirelease&b32=zzz&lease=remote", "<b>ERROR</b>:&nbsp;Destination not found", "zzz"},
      {"cmd=expirelease&b32=a%22<b&lease=remote", "Destination not found", "a%22<b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Run(c.query);
    EXPECT_TRUE(Has(r, c.outcome + "<br><br>")) << r.body;
    EXPECT_TRUE(Has(r, "<a href=\"/console/?page=local_destination&b32=" + i2p::http::EscapeHTML(c.b32) +
                           "\">Return to destination page</a>"))
        << r.body;
    EXPECT_TRUE(Has(r, "You will be redirected in 5 seconds"));
    EXPECT_EQ(r.get_header("Refresh"), "5; url=/console/?page=local_destination&b32=" + c.b32);
  }
  EXPECT_THROW(Run("cmd=closestream&b32=abc&streamID=x"), BadNumber);
  // a lone line end in a target would end the Refresh header's line
  auto r = Run("cmd=closestream&b32=a\nSet-Cookie: x&streamID=1");
  EXPECT_EQ(r.get_header("Refresh"), "5; url=/console/?page=local_destination&b32=a%0ASet-Cookie: x");
  EXPECT_EQ(r.get_header("Set-Cookie"), "");
}

TEST_F(Commands, TheRegistrationRecordIsSignedByTheDestination) {
  m_Control.destination = "abc";
  struct Case {
    std::string query;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"b32=zzz&name=site.i2p", "<b>ERROR:</b>&nbsp;Such destination is not found<br>"},
      {"b32=abc&name=abc", "<b>ERROR:</b>&nbsp;Domain must end with .i2p<br>"},
      {"b32=abc&name=x.b32.i2p", "<b>ERROR:</b>&nbsp;Domain can't end with .b32.i2p<br>"},
      {"b32=abc&name=site.i2p",
       "<textarea readonly name=\"record\" cols=\"80\" rows=\"10\">site.i2p=IDENTITY~BASE64#!sig=SIG(site.i2p="
       "IDENTITY~BASE64)</textarea>"},
      // the name is decoded, then escaped where it is written
      {"b32=abc&name=%3Cb%3E.i2p", ">&lt;b&gt;.i2p=IDENTITY~BASE64#!sig=SIG(&lt;b&gt;.i2p=IDENTITY~BASE64)<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Run("cmd=get_reg_string&" + c.query);
    EXPECT_TRUE(Has(r, c.result)) << r.body;
    EXPECT_TRUE(Has(r, "Return to destination page"));
    EXPECT_EQ(r.get_header("Refresh"), "");
    EXPECT_FALSE(Has(r, "redirected"));
  }
  auto form = Run("cmd=get_reg_string&b32=abc&name=site.i2p");
  EXPECT_TRUE(Has(form, "<form method=\"post\" action=\"http://reg.i2p/add\" rel=\"noreferrer\" target=\"_blank\">"));
  EXPECT_TRUE(Has(form, "<input type=\"text\" maxlength=\"64\" name=\"desc\""));
}

TEST_F(Commands, AnUnknownCommandIsABadRequest) {
  for (const std::string& cmd : {std::string("x<y"), std::string("")}) {
    auto r = Run("cmd=" + cmd);
    EXPECT_EQ(r.code, 400);
    EXPECT_TRUE(Has(r, "<b>ERROR:</b>&nbsp;Unknown command: " + i2p::http::EscapeHTML(cmd) + "<br>")) << r.body;
    EXPECT_EQ(r.get_header("Refresh"), "");
  }
  EXPECT_TRUE(m_Control.calls.empty());
}

TEST_F(Commands, TheCommandsPageShowsTheCurrentState) {
  struct Case {
    bool transit;
    int secondsLeft;
    int logLevel;
    std::vector<std::string> shown, notShown;
  };
  const std::vector<Case> cases = {
      {true, 0, 3,
       {"?cmd=disable_transit&token=99\">Decline transit tunnels</a>",
        "?cmd=shutdown_start&token=99\">Start graceful shutdown</a>",
        "<a class=\"button selected\" href=\"/console/?cmd=set_loglevel&level=warn&token=99\"> warn </a>"},
       {"enable_transit", "shutdown_cancel"}},
      {false, 599, 5,
       {"?cmd=enable_transit&token=99\">Accept transit tunnels</a>",
        "?cmd=shutdown_cancel&token=99\">Cancel graceful shutdown</a>",
        "<a class=\"button selected\" href=\"/console/?cmd=set_loglevel&level=debug&token=99\"> debug </a>"},
       {"disable_transit", "shutdown_start"}},
  };
  for (const auto& c : cases) {
    m_Control.acceptsTransit = c.transit;
    m_Control.secondsLeft = c.secondsLeft;
    m_Control.logLevel = c.logLevel;
    m_Control.maxTransit = 1234;
    m_Control.language = "german";
    std::stringstream s;
    i2p::http::ShowCommands(s, 99, m_Control);
    const std::string page = s.str();
    for (const auto& text : c.shown) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    for (const auto& text : c.notShown) EXPECT_EQ(page.find(text), std::string::npos) << text;
    std::smatch m;
    std::string rest = page;
    int selected = 0;
    while (std::regex_search(rest, m, std::regex("button selected"))) {
      selected++;
      rest = m.suffix();
    }
    EXPECT_EQ(selected, 1);
    EXPECT_NE(page.find("name=\"limit\" value=\"1234\""), std::string::npos);
    EXPECT_NE(page.find("<option value=\"german\" selected>Deutsch</option>"), std::string::npos);
    EXPECT_NE(page.find("<option value=\"afrikaans\">Afrikaans</option>"), std::string::npos);
  }
}

}  // namespace

namespace {

// The running router's control, in process: what the commands change is the
// router's own state, which the commands page and the main page read back.
class RouterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    consoletest::SetOptions();
    m_Site = i2p::http::MakeRouterSite();
    m_Transit = i2p::context.AcceptsTunnels();
    m_Limit = i2p::tunnel::tunnels.GetMaxNumTransitTunnels();
  }
  void TearDown() override {
    i2p::util::SetDaemonControl(nullptr);
    i2p::context.SetAcceptsTunnels(m_Transit);
    i2p::tunnel::tunnels.SetMaxNumTransitTunnels(m_Limit);
  }
  HTTPRes Send(const std::string& target) { return consoletest::Handle(*m_Site, target); }
  HTTPRes Run(const std::string& query) {
    std::smatch m;
    auto page = Send("/?page=commands").body;
    EXPECT_TRUE(std::regex_search(page, m, std::regex("token=(\\d+)")));
    return Send("/?" + query + "&token=" + m[1].str());
  }

  i18ntest::LanguageGuard m_Language;
  std::unique_ptr<i2p::http::ConsoleSite> m_Site;
  bool m_Transit = true;
  uint32_t m_Limit = 0;
};

TEST_F(RouterCommands, TheRouterChangesAndThePagesReadItBack) {
  testutil::DaemonControlCalls calls;
  i2p::util::SetDaemonControl(std::make_shared<testutil::FakeDaemonControl>(calls, 0));
  Run("cmd=disable_transit");
  EXPECT_FALSE(i2p::context.AcceptsTunnels());
  EXPECT_TRUE(Has(Send("/?page=commands"), ">Accept transit tunnels</a>"));
  // no transit tunnel in the test router: the menu has no entry for them
  const std::string entry = "<a href=\"/?page=transit_tunnels\">";
  EXPECT_FALSE(Has(Send("/"), entry));
  Run("cmd=enable_transit");
  EXPECT_TRUE(i2p::context.AcceptsTunnels());
  EXPECT_TRUE(Has(Send("/"), entry));
  Run("cmd=limittransit&limit=321");
  EXPECT_EQ(i2p::tunnel::tunnels.GetMaxNumTransitTunnels(), 321u);
  EXPECT_TRUE(Has(Send("/?page=commands"), "name=\"limit\" value=\"321\""));
  {
    testutil::LogCapture log(eLogInfo);
    Run("cmd=set_loglevel&level=warn");
    EXPECT_EQ(i2p::log::Logger().GetLogLevel(), eLogWarning);
    EXPECT_TRUE(Has(Send("/?page=commands"), "button selected\" href=\"/?cmd=set_loglevel&level=warn&"));
  }
  Run("cmd=setlanguage&lang=german");
  EXPECT_EQ(i2p::client::context.GetLanguage()->GetLanguage(), "german");
  EXPECT_TRUE(Has(Send("/"), "<html lang=\"de\">"));
  EXPECT_TRUE(Has(Send("/?page=commands"), "<option value=\"german\" selected>"));
  // the German table translates the texts below: they are read in English
  Run("cmd=setlanguage&lang=english");
  Run("cmd=shutdown_start");
  EXPECT_FALSE(i2p::context.AcceptsTunnels());
  EXPECT_EQ(calls.lastInterval, 600);
  Run("cmd=shutdown_cancel");
  EXPECT_TRUE(i2p::context.AcceptsTunnels());
  EXPECT_EQ(calls.lastInterval, 0);
  Run("cmd=terminate");
  EXPECT_EQ(calls.stops, 1);
  // a countdown under way shows on the main page and the commands page
  i2p::util::SetDaemonControl(std::make_shared<testutil::FakeDaemonControl>(calls, 599));
  EXPECT_TRUE(Has(Send("/"), "<b>Stopping in:</b> 9 minutes, 59 seconds<br>"));
  EXPECT_TRUE(Has(Send("/?page=commands"), ">Cancel graceful shutdown</a>"));
  // no such destination in this process
  EXPECT_TRUE(Has(Run("cmd=closestream&b32=" + std::string(52, 'a') + "&streamID=1"), "Destination not found"));
  EXPECT_TRUE(Has(Run("cmd=get_reg_string&b32=" + std::string(52, 'a') + "&name=x.i2p"),
                  "Such destination is not found"));
}

}  // namespace
