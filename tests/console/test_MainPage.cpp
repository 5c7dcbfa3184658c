// The page frame and the main page: the formatting functions, which lines
// the main page shows when, the menu's conditions, the language of the page
// and the style files.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleTestHelpers.h"
#include "I18NTestHelpers.h"
#include "client/ClientContext.h"
#include "console/MainPage.h"
#include "console/PageFrame.h"
#include "i18n/PluralRules.h"

namespace {

using consoletest::Has;
using consoletest::Text;

// GoogleTest builds a new fixture object for each test, so every case starts from the options that
// SetUp puts in place. Tests that switch the language do not switch it back in their bodies, so
// the guard member has to live as long as the test. Most tests fill a plain record, render it to a
// string through Text and search that string. The language and style tests instead call
// ShowPageHead, which takes no record and works from the current options and language.
class MainPage : public ::testing::Test {
 protected:
  void SetUp() override { consoletest::SetOptions(); }
  i18ntest::LanguageGuard m_Language;
};

TEST_F(MainPage, UptimeInDaysHoursMinutesAndSeconds) {
  // A unit that is zero is left out, even between two others: 3605 is 3600 + 5 and gives an hour
  // and seconds with no minutes. Seconds are the exception and stay at zero, so the line is never
  // empty. 90061 is 86400 + 3600 + 60 + 1 and shows every unit in its singular.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "0 seconds"},
      {1, "1 second"},
      {59, "59 seconds"},
      {60, "1 minute, 0 seconds"},
      {3605, "1 hour, 5 seconds"},
      {3661, "1 hour, 1 minute, 1 second"},
      {86400, "1 day, 0 seconds"},
      {90061, "1 day, 1 hour, 1 minute, 1 second"},
      {2 * 86400 + 2 * 3600 + 2 * 60 + 2, "2 days, 2 hours, 2 minutes, 2 seconds"},
  };
  // The input is added to the failure message, since the expected text alone does not say which
  // number of seconds was passed.
  for (const auto& c : cases)
    EXPECT_EQ(Text([&](std::ostream& s) { i2p::http::ShowUptime(s, c.first); }), c.second) << c.first;
  // counted in the current language
  i2p::client::context.SetLanguage(i18ntest::RussianTestLocale());
  // 21 takes the Russian singular, as it ends in 1 and is not 11. The seconds are expected in
  // English here, so one line can mix a translated unit with one that falls back to the source
  // text.
  EXPECT_EQ(Text([](std::ostream& s) { i2p::http::ShowUptime(s, 21 * 86400 + 5); }), "21 день, 5 seconds");
}

// The uptime line in the Russian module itself: each count takes its own
// form of the word, minutes before the seconds.
TEST_F(MainPage, UptimeInRussianTakesTheFormOfEachCount) {
  // The language is chosen by name here and no locale is handed to the client context, yet
  // ShowUptime must follow it just the same.
  i2p::i18n::SetLanguage("russian");
  // Russian picks among three forms: 1 and 21 take the first, 2 and 22 the second, 0, 5 and 11 the
  // third. 21 * 60 + 22 needs two different forms in one line, and 11 minutes guards the
  // exception, since a rule that looked only at the last digit would treat it like 1.
  const std::vector<std::pair<int, std::string>> cases = {
      {60, "1 минуту, 0 секунд"},
      {120, "2 минуты, 0 секунд"},
      {300, "5 минут, 0 секунд"},
      {21 * 60 + 22, "21 минуту, 22 секунды"},
      {3600 + 11 * 60 + 1, "1 час, 11 минут, 1 секунду"},
      {2 * 86400 + 5, "2 дня, 5 секунд"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text([&](std::ostream& s) { i2p::http::ShowUptime(s, c.first); }), c.second) << c.first;
}

TEST_F(MainPage, TrafficInKibMibOrGibWithTwoDecimals) {
  // The unit is chosen from the exact byte count and the number is rounded afterwards. So 1048575,
  // one byte short of a MiB, is still divided by 1024 and prints as 1024.00 KiB. GiB is the
  // largest unit: 5 << 40 bytes are 5120 GiB and do not move on to a bigger one.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},  // just under a MiB, rounded
      {1048576, "1.00 MiB"},
      {1073741823, "1024.00 MiB"},
      {1073741824, "1.00 GiB"},
      {uint64_t{5} << 40, "5120.00 GiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text([&](std::ostream& s) { i2p::http::ShowTraffic(s, c.first); }), c.second) << c.first;
  // the stream stays in that notation
  EXPECT_EQ(Text([](std::ostream& s) {
              // ShowTraffic leaves fixed notation with two decimals set on the stream, so a later
              // 0.5 prints as 0.50. Code that writes floating-point numbers after it on the same
              // stream gets this format too.
              i2p::http::ShowTraffic(s, 1536);
              s << " " << 0.5;
            }),
            "1.50 KiB 0.50");
}

TEST_F(MainPage, NetworkStatusWordTestingAndError) {
  // Status and error are plain integers, which lets the table pass values that have no word of
  // their own.
  struct Case {
    int status;
    bool testing;
    int error;
    const char* text;
  };
  // The text is built in a fixed order: the status word, then the testing mark, then a dash and
  // the error. Numbers outside the known ones must not fail: status 9 reads as Unknown, while
  // error 6 adds nothing, just like error 0.
  const std::vector<Case> cases = {
      {0, false, 0, "OK"},
      {1, true, 0, "Firewalled (Testing)"},
      {2, false, 0, "Unknown"},
      {3, false, 1, "Proxy - Clock skew"},
      {4, false, 2, "Mesh - Offline"},
      {5, false, 3, "Stan - Symmetric NAT"},
      {9, true, 4, "Unknown (Testing) - Full cone NAT"},
      {0, false, 5, "OK - No Descriptors"},
      {0, false, 6, "OK"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text([&](std::ostream& s) { i2p::http::ShowNetworkStatus(s, c.status, c.testing, c.error); }), c.text);
}

// Renders a status record to a string. The defaults, details on and the web console format, are
// what most tests here want, so only the tests of the other forms pass more arguments.
std::string Status(const i2p::http::StatusFacts& facts, bool details = true,
                   i2p::http::OutputFormatEnum format = i2p::http::eFormatWebConsole) {
  return Text([&](std::ostream& s) { i2p::http::WriteStatus(s, facts, details, format); });
}

TEST_F(MainPage, LinesShownByTheirConditions) {
  using Facts = i2p::http::StatusFacts;
  struct Case {
    const char* name;
    // Applied to a default record, so a case names only the fields that its condition depends on.
    std::function<void(Facts&)> set;
    std::vector<std::string> shown, notShown;
  };
  // The first case pins the defaults: an untouched record shows none of the optional lines. The
  // IPv4 status line appears when IPv4 is supported or when the status is something other than
  // unknown, which is why status 1 alone brings it up. IPv6 has its own line and does not bring up
  // the IPv4 one. The 599 seconds left are 9 * 60 + 59 and use the same wording as the uptime. The
  // family name is escaped, as the angle brackets show.
  const std::vector<Case> cases = {
      {"no IPv4, status unknown", [](Facts&) {}, {}, {"Network status", "Stopping in", "Family", "Total tunnel"}},
      {"IPv4 supported", [](Facts& f) { f.supportsV4 = true; }, {"<b>Network status:</b> Unknown<br>"},
       {"Network status v6"}},
      {"IPv4 off but firewalled", [](Facts& f) { f.status = 1; }, {"<b>Network status:</b> Firewalled<br>"}, {}},
      {"IPv6 supported",
       [](Facts& f) {
         f.supportsV6 = true;
         f.statusV6 = 0;
         f.testingV6 = true;
       },
       {"<b>Network status v6:</b> OK (Testing)<br>"},
       {"<b>Network status:</b>"}},
      {"graceful shutdown", [](Facts& f) { f.shutdownSecondsLeft = 599; },
       {"<b>Stopping in:</b> 9 minutes, 59 seconds<br>"}, {}},
      {"family", [](Facts& f) { f.family = "fam<1>"; }, {"<b>Family:</b> fam&lt;1&gt;<br>"}, {}},
      {"total success rate",
       [](Facts& f) {
         f.showTotalSuccessRate = true;
         f.totalSuccessRate = 37;
       },
       {"<b>Total tunnel creation success rate:</b> 37%<br/>"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one condition from leaking into the next.
    Facts f;
    c.set(f);
    const std::string page = Status(f);
    for (const auto& text : c.shown) EXPECT_TRUE(Has(page, text)) << text << "\n" << page;
    for (const auto& text : c.notShown) EXPECT_FALSE(Has(page, text)) << text;
  }
}

TEST_F(MainPage, CountsTrafficAndDetails) {
  i2p::http::StatusFacts f;
  f.uptime = 3605;
  f.successRate = 42;
  f.received = 1536;
  // Bandwidths are in bytes per second and go through the same unit choice as the totals: 2048
  // becomes 2.00 KiB/s and 512 becomes 0.50 KiB/s.
  f.inBandwidth = 2048;
  f.sent = 1048576;
  f.outBandwidth = 512;
  f.transit = 0;
  f.dataPath = "/data";
  f.ident = "IDENT~";
  f.caps = "LR";
  f.version = "1.0.0";
  f.routers = 12;
  f.floodfills = 3;
  f.leaseSets = 4;
  f.clientTunnels = 5;
  f.transitTunnels = 6;
  // The leading number selects the transport name, and 0 has none. The next two flags are IPv4 and
  // IPv6: IPv4 alone adds no suffix, IPv6 alone adds v6, both add v4v6. The fourth flag means
  // published: only then is the host printed, in brackets for the IPv6 one. An unpublished address
  // reads "supported", followed by its port unless that is 0.
  f.addresses = {
      {1, false, true, true, true, "fd00::2", 14002},      // published IPv6 NTCP2
      {2, true, false, true, false, "127.0.0.2", 14002},   // published IPv4 SSU2
      {2, true, true, false, false, "0.0.0.0", 14003},     // unpublished, both families
      {1, true, false, false, false, "0.0.0.0", 0},        // unpublished, no port
      {0, true, false, true, false, "10.0.0.1", 1},        // unknown transport
  };
  const std::string page = Status(f);
  // Each text is searched for on its own, so the loop does not check the order of the entries.
  // Entries that span several lines do pin that those lines follow each other directly.
  for (const std::string& text : std::vector<std::string>{
           "<b>Uptime:</b> 1 hour, 5 seconds<br>\r\n",
           "<b>Tunnel creation success rate:</b> 42%<br>\r\n",
           "<b>Received:</b> 1.50 KiB (2.00 KiB/s)<br>\r\n",
           "<b>Sent:</b> 1.00 MiB (0.50 KiB/s)<br>\r\n",
           "<b>Transit:</b> 0.00 KiB (0.00 KiB/s)<br>\r\n",
           "<b>Data path:</b> /data<br>\r\n",
           "<div class='slide'><label for=\"slide-info\">Hidden content. Press on text to see.</label>",
           "<input type=\"checkbox\" id=\"slide-info\" />\r\n<div class=\"slidecontent\">\r\n<b>Router Ident:</b> "
           "IDENT~<br>",
           "<b>Router Caps:</b> LR<br>\r\n<b>Version:</b> 1.0.0<br>\r\n<b>Our external address:</b><br>",
           "<td>NTCP2v6</td>\r\n<td style=\"padding-left: 0.5em\">[fd00::2]:14002</td>",
           "<td>SSU2</td>\r\n<td style=\"padding-left: 0.5em\">127.0.0.2:14002</td>",
           "<td>SSU2v4v6</td>\r\n<td style=\"padding-left: 0.5em\">supported :14003</td>",
           "<td>NTCP2</td>\r\n<td style=\"padding-left: 0.5em\">supported</td>",
           "<td>Unknown</td>",
           "<b>Routers:</b> 12&nbsp;&nbsp;&nbsp;<b>Floodfills:</b> 3&nbsp;&nbsp;&nbsp;<b>LeaseSets:</b> 4<br>\r\n",
           "<b>Client Tunnels:</b> 5&nbsp;&nbsp;&nbsp;<b>Transit Tunnels:</b> 6<br>\r\n<br>\r\n",
       })
    EXPECT_TRUE(Has(page, text)) << text << "\n" << page;
  // The family was left empty in this record, so its line must be missing even with the details
  // on.
  EXPECT_FALSE(Has(page, "Router Family"));
  // the order of the addresses is the record's
  EXPECT_LT(page.find("NTCP2v6"), page.find("SSU2v4v6"));
  // without details: the fold stays, empty
  EXPECT_FALSE(Has(Status(f, false), "Router Ident"));
  EXPECT_TRUE(Has(Status(f, false), "<div class=\"slidecontent\">\r\n</div>"));
  // the compact format: no fold around the details, a line break after them, no services
  const std::string compact = Status(f, true, i2p::http::eFormatCompact);
  EXPECT_FALSE(Has(compact, "slide-info"));
  EXPECT_TRUE(Has(compact, "</table>\r\n</div>\r\n<br>\r\n<b>Routers:"));
  EXPECT_FALSE(Has(compact, "Services"));
}

TEST_F(MainPage, TheServicesTableSaysWhichRun) {
  // Only three services are switched on. The other three keep their default and must still get a
  // row, marked as disabled.
  i2p::http::StatusFacts f;
  f.httpProxy = true;
  f.sam = true;
  f.i2pControl = true;
  const std::string page = Status(f);
  EXPECT_TRUE(Has(page, "<table class=\"services\"><caption>Services</caption>")) << page;
  const std::vector<std::pair<std::string, bool>> rows = {{"HTTP Proxy", true}, {"SOCKS Proxy", false},
                                                          {"BOB", false},       {"SAM", true},
                                                          {"I2CP", false},      {"I2PControl", true}};
  // Each search starts where the previous row was found, so the loop checks the order of the rows
  // as well as their presence. After a missing row the position is npos, and the rows behind it
  // are reported as missing too.
  size_t at = 0;
  for (const auto& [name, enabled] : rows) {
    const std::string row = "<tr><td>" + name + "</td><td class=\"" +
                            (enabled ? "enabled\">Enabled" : "disabled\">Disabled") + "</td></tr>";
    auto found = page.find(row, at);
    EXPECT_NE(found, std::string::npos) << row;
    at = found;
  }
}

// Renders the head from a given record. The language and style tests below call ShowPageHead
// instead, because they need the current language and options to be read.
std::string Head(const i2p::http::PageHeadFacts& facts) {
  return Text([&](std::ostream& s) { i2p::http::WritePageHead(s, facts); });
}

TEST_F(MainPage, TheMenuShowsItsEntriesByTheirConditions) {
  struct Case {
    i2p::http::MenuFacts menu;
    std::vector<std::string> entries;
  };
  // Also the order in which found labels are collected below, so the comparison tells which
  // entries are present but not where they stand in the menu.
  const std::vector<std::string> all = {"Main page", "Router commands", "Local Destinations", "LeaseSets",   "Tunnels",
                                        "Transit Tunnels", "Transports", "I2P tunnels",       "SAM sessions"};
  // Six entries appear in every case. The second flag alone adds Transit Tunnels, as the last case
  // shows, and all three together also add LeaseSets and SAM sessions.
  const std::vector<Case> cases = {
      {{false, false, false},
       {"Main page", "Router commands", "Local Destinations", "Tunnels", "Transports", "I2P tunnels"}},
      {{true, true, true}, all},
      {{false, true, false},
       {"Main page", "Router commands", "Local Destinations", "Tunnels", "Transit Tunnels", "Transports",
        "I2P tunnels"}},
  };
  for (const auto& c : cases) {
    i2p::http::PageHeadFacts facts;
    facts.webroot = "/console/";
    facts.menu = c.menu;
    const std::string head = Head(facts);
    // Cutting off everything before the menu keeps a label elsewhere in the head from counting as
    // an entry.
    const auto menu = head.substr(head.find("<div class=\"menu\">"));
    std::vector<std::string> shown;
    // The label is matched with the end of its opening tag in front, so "Transit Tunnels" cannot
    // pass for "Tunnels".
    for (const auto& label : all)
      if (Has(menu, "\">" + label + "</a>")) shown.push_back(label);
    EXPECT_EQ(shown, c.entries);
    // The main page links to the bare web root, while the other entry checked here adds its page
    // as a query to the same root.
    EXPECT_TRUE(Has(menu, "<a href=\"/console/\">Main page</a><br><br>\r\n"));
    EXPECT_TRUE(Has(menu, "<a href=\"/console/?page=i2p_tunnels\">I2P tunnels</a><br>\r\n"));
  }
}

TEST_F(MainPage, ThePageCarriesItsLanguageAndDirection) {
  // A function rather than a stored string, because the head has to be written again after each
  // change of language.
  auto head = [] { return Text([](std::ostream& s) { i2p::http::ShowPageHead(s); }); };
  EXPECT_TRUE(Has(head(), "<html lang=\"en\">")) << head();  // none chosen yet: English
  i2p::client::context.SetLanguage(i2p::i18n::languages.at("chinese").LocaleFactory());
  EXPECT_TRUE(Has(head(), "<html lang=\"zh-CN\">"));
  i2p::client::context.SetLanguage(i2p::i18n::languages.at("hebrew").LocaleFactory());
  // The direction belongs to the locale and is not derived from the language tag: Persian below is
  // expected without a dir attribute.
  EXPECT_TRUE(Has(head(), "<html lang=\"he\" dir=\"rtl\">"));
  i2p::client::context.SetLanguage(i2p::i18n::languages.at("persian").LocaleFactory());
  EXPECT_TRUE(Has(head(), "<html lang=\"fa\">"));
  // a language the table does not hold
  i2p::client::context.SetLanguage(std::make_shared<const i2p::i18n::Locale>(
      "klingon", true, i2p::i18n::Locale::Strings{}, i2p::i18n::Locale::Plurals{}, i2p::i18n::rules::OneOther));
  // The tag and the direction are looked up separately. The unlisted name falls back to "en",
  // while the flag passed as the second constructor argument still yields the right-to-left
  // attribute.
  EXPECT_TRUE(Has(head(), "<html lang=\"en\" dir=\"rtl\">"));
}

TEST_F(MainPage, StyleFilesOfTheDataFolderReplaceTheBuiltInSheet) {
  const std::string folder = consoletest::DataDir() + "/webconsole";
  std::filesystem::create_directories(folder);
  auto head = [] { return Text([](std::ostream& s) { i2p::http::ShowPageHead(s); }); };
  // Sets the theme and writes a new head on every call, so changes to the files between two calls
  // show up in the next result.
  auto themed = [&](const std::string& theme) {
    consoletest::SetOptions({"--http.theme=" + theme});
    return head();
  };
  // One colour each from the built-in sheet and the dark override serves as a marker, so the tests
  // need not compare whole sheets.
  const std::string builtIn = "--main-link-color: #4FD1C5";
  const std::string dark = "--main-link-color: #bf64b7";
  EXPECT_TRUE(Has(themed("light"), builtIn));
  EXPECT_FALSE(Has(themed("light"), dark));
  EXPECT_TRUE(Has(themed("black"), dark));
  // Order matters here: of two equal CSS rules the later one wins, so an override placed first
  // would have no effect.
  EXPECT_LT(themed("black").find(builtIn), themed("black").find(dark));  // the override follows
  EXPECT_TRUE(Has(themed("solar"), builtIn));  // no solar.css yet
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next head reads it.
  std::ofstream(folder + "/solar.css") << "body { color: #010203; }";
  EXPECT_TRUE(Has(themed("solar"), "<style>\r\nbody { color: #010203; }</style>"));
  // A theme with its own file replaces the built-in sheet entirely and is not layered on top of
  // it.
  EXPECT_FALSE(Has(themed("solar"), builtIn));
  std::ofstream(folder + "/style.css") << "body { color: #040506; }";
  // The built-in theme names share style.css as their base, and black still adds its override
  // after it.
  for (const char* theme : {"light", "white", "black", "lightblue"})
    EXPECT_TRUE(Has(themed(theme), "#040506")) << theme;
  EXPECT_TRUE(Has(themed("black"), dark));
  // Once the file is gone the built-in sheet must return, so the content of an earlier head may
  // not be kept for later ones.
  std::filesystem::remove(folder + "/style.css");
  EXPECT_TRUE(Has(themed("light"), builtIn));
  std::filesystem::remove(folder + "/solar.css");
  EXPECT_TRUE(Has(themed("solar"), builtIn));
  // Takes the last theme back out of the options, just as the two files were removed, so that code
  // running later finds neither.
  consoletest::SetOptions();
}

}  // namespace
