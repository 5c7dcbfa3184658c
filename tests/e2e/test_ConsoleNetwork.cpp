// The web console of running routers, through the clients people use: curl
// for the replies' status, headers and texts, Debian's chromium (headless)
// for the page's DOM and its picture, and puppeteer-core in that chromium
// for a person's clicks. Two routers in one namespace: A with the default
// console options and a server tunnel whose destination signs a name
// record; B with authentication, no strict Host check, the black theme and a
// webroot of its own. Then the pages of a live network: the site fixture's
// three routers on both transports and both address families, with SAM and
// I2CP sessions of local programs, taken as chromium builds and shows them.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/Base.h"
#include "base/HTTP.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/CurlNetwork.h"

namespace {

using namespace std::chrono_literals;

struct Reply {
  int exit = -1;  // curl's
  int code = 0;
  i2p::http::HTTPRes head;
  std::string body;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// HTML character references of the five escaped characters, undone.
std::string Unescape(std::string text) {
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"}, {"&amp;", "&"}};
  for (const auto& [ref, c] : refs)
    for (size_t at = text.find(ref); at != std::string::npos; at = text.find(ref, at + c.size()))
      text.replace(at, ref.size(), c);
  return text;
}

class ConsoleNetwork : public e2e::CurlNetworkTest {
 protected:
  void SetUp() override {
    CurlNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_Chromium = e2e::FindProgram("chromium");
    if (m_Chromium.empty()) ORACLE_UNAVAILABLE("chromium is not installed (scripts/install-deps.sh installs it)");
    m_Node = e2e::FindProgram("node");
    if (m_Node.empty() ||
        !std::filesystem::exists(testutil::SourceDir() + "/tests/console/node/node_modules/puppeteer-core"))
      ORACLE_UNAVAILABLE("node with puppeteer-core is missing (scripts/install-deps.sh runs npm ci)");
  }

  // curl -i with the arguments; the URL last.
  Reply Fetch(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-i", "-g", "--path-as-is"};
    all.insert(all.end(), args.begin(), args.end());
    Reply r;
    const std::string out = CurlInside(all, &r.exit);
    int head = r.head.parse(out);
    if (head > 0) {
      r.code = r.head.code;
      r.body = out.substr(head);
    }
    return r;
  }
  Reply Get(const std::string& url, std::vector<std::string> args = {}) {
    args.push_back(url);
    return Fetch(args);
  }

  // curl started from a thread inside the namespace: ip netns exec costs
  // a second or more a run on a loaded machine, this some milliseconds.
  std::string CurlInside(const std::vector<std::string>& args, int* exit = nullptr) {
    std::vector<std::string> cmd = {m_Curl, "-sS", "--max-time", "30"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    testutil::ProcessResult r;
    EXPECT_TRUE(Net().RunInside([&] { r = testutil::RunProcess(cmd, 40s); }));
    if (exit) *exit = r.exited ? r.status : -1;
    return r.out;
  }

  // A commands page's token on console at url.
  std::string Token(const std::string& url) {
    std::smatch m;
    auto page = Get(url + "?page=commands").body;
    return std::regex_search(page, m, std::regex("token=(\\d+)")) ? m[1].str() : "";
  }

  std::shared_ptr<testutil::ChildProcess> StartChromium(const std::vector<std::string>& args) {
    const std::string profile = Net().Dir() + "/chromium-" + std::to_string(m_Profiles++);
    std::vector<std::string> cmd = {m_Chromium,          "--headless",           "--disable-background-networking",
                                    "--disable-component-update", "--disable-sync", "--no-first-run",
                                    "--hide-scrollbars", "--user-data-dir=" + profile};
    if (geteuid() == 0) cmd.push_back("--no-sandbox");
    cmd.insert(cmd.end(), args.begin(), args.end());
    return Net().Start(cmd);
  }

  static testutil::ProcessResult Finish(const std::shared_ptr<testutil::ChildProcess>& p) {
    if (!p || !p->Wait(120s)) return {};
    return p->Result();
  }

  std::string m_Chromium, m_Node;
  int m_Profiles = 0;
};

// The menu's link texts and targets, in order, from a DOM.
std::vector<std::pair<std::string, std::string>> Menu(const std::string& dom) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto start = dom.find("<div class=\"menu\">");
  auto end = dom.find("</div>", start);
  if (start == std::string::npos || end == std::string::npos) return entries;
  const std::string menu = dom.substr(start, end - start);
  std::regex link("<a href=\"([^\"]*)\">([^<]*)</a>");
  for (auto it = std::sregex_iterator(menu.begin(), menu.end(), link); it != std::sregex_iterator(); ++it)
    entries.emplace_back((*it)[2], (*it)[1]);
  return entries;
}

std::vector<std::string> Links(const std::string& dom) {
  std::vector<std::string> links;
  std::regex href("(?:href|action)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), href); it != std::sregex_iterator(); ++it)
    links.push_back((*it)[1]);
  return links;
}

TEST_F(ConsoleNetwork, PagesRepliesAndCommandsOfARunningConsole) {
  auto& a = Net().AddRouter(2);
  a.SetOption("http.enabled", "true");
  a.SetOption("http.address", a.Host());
  a.SetOption("http.port", "7070");
  std::filesystem::create_directories(a.DataDir());
  e2e::WriteWholeFile(a.DataDir() + "/tunnels.conf",
                      "[site]\ntype = server\nhost = 127.0.0.1\nport = 8080\nkeys = site.dat\n"
                      "inbound.length = 0\noutbound.length = 0\n");
  auto& b = Net().AddRouter(3);
  b.SetOption("http.enabled", "true");
  b.SetOption("http.address", b.Host());
  b.SetOption("http.port", "7070");
  b.SetOption("http.auth", "true");
  b.SetOption("http.pass", "s3cret");
  b.SetOption("http.strictheaders", "false");
  b.SetOption("http.theme", "black");
  b.SetOption("http.webroot", "/console/");
  ASSERT_TRUE(a.Start()) << a.Describe();
  ASSERT_TRUE(b.Start()) << b.Describe();
  ASSERT_TRUE(a.WaitUntilStarted(60s)) << a.Describe();
  ASSERT_TRUE(b.WaitUntilStarted(60s)) << b.Describe();
  const std::string urlA = "http://127.0.0.2:7070/", urlB = "http://127.0.0.3:7070/";
  const std::string authB = "http://norvad:s3cret@127.0.0.3:7070/";

  // the browser's part first, while A runs with its defaults
  // (one chromium both dumps the DOM and takes the picture)
  auto wide =
      StartChromium({"--dump-dom", "--screenshot=" + Net().Dir() + "/wide.png", "--window-size=1280,1000", urlA});
  auto narrow = StartChromium({"--screenshot=" + Net().Dir() + "/narrow.png", "--window-size=900,1600", urlA});
  auto black =
      StartChromium({"--dump-dom", "--screenshot=" + Net().Dir() + "/black.png", "--window-size=1280,1000", authB});

  {
    SCOPED_TRACE("curl: status, headers and texts");
    auto main = Get(urlA, {"-H", "Host: 127.0.0.1:7070"});
    auto r = Get(urlA);
    ASSERT_EQ(r.code, 200) << r.exit << " " << a.Describe();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Refresh", "10"},
             {"X-Frame-Options", "SAMEORIGIN"},
             {"X-Content-Type-Options", "nosniff"},
             {"X-XSS-Protection", "1; mode=block"},
             {"Content-Type", "text/html"}})
      EXPECT_EQ(r.head.get_header(name), value) << name;
    EXPECT_EQ(r.head.get_header("Connection"), "");
    EXPECT_EQ(r.head.get_header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(Has(r.body, "<b>Uptime:</b> ")) << r.body;
    EXPECT_EQ(main.code, 403);  // 127.0.0.1 is not A's address
    struct Case {
      std::string path;
      std::vector<std::string> args;
      int code;
      std::string body;
    };
    const std::vector<Case> cases = {
        {"some/path", {}, 200, "<b>Uptime:</b>"},
        {"", {"-H", "Host:"}, 403, "host mismatch"},
        {"", {"-H", "Host: localhost:7070"}, 200, "<b>Uptime:</b>"},
        {"", {"-H", "Host: [::1]:7070"}, 403, "host mismatch"},
        {"?page=x<y", {}, 400, "<b>ERROR:</b>&nbsp;Unknown page: x&lt;y<br>"},
        {"?xpage=1", {}, 400, "<b>ERROR:</b>&nbsp;Unknown page: <br>"},
        {"?page=tunnels", {}, 200, "<div class=\"content\">"},
        {"?cmd=x&page=commands", {}, 200, "Router commands"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto got = Get(urlA + c.path, c.args);
      EXPECT_EQ(got.code, c.code);
      EXPECT_TRUE(Has(got.body, c.body)) << got.body;
    }
    EXPECT_EQ(Get(urlA + "?page=tunnels").head.get_header("Refresh"), "");
  }
  {
    SCOPED_TRACE("curl: credentials");
    auto none = Get(urlB);
    EXPECT_EQ(none.code, 401);
    EXPECT_EQ(none.head.get_header("WWW-Authenticate"), "Basic realm=\"WebAdmin\"");
    EXPECT_EQ(none.body, "");
    // no Host at all: B does not check it
    EXPECT_EQ(Get(urlB, {"-u", "norvad:s3cret", "-H", "Host:"}).code, 200);
    EXPECT_EQ(Get(urlB, {"-u", "norvad:wrong"}).code, 401);
    EXPECT_EQ(Get(urlB, {"-H", "Authorization: basic bm9ydmFkOnMzY3JldA=="}).code, 401);
    EXPECT_EQ(Get(urlB, {"-H", "Authorization: Basic bm9ydmFkOnMzY3JldA=="}).code, 200);
    auto inTarget = Get(urlB, {"--request-target", "http://norvad:s3cret@127.0.0.3:7070/?page=commands"});
    EXPECT_EQ(inTarget.code, 200);
    EXPECT_TRUE(Has(inTarget.body, "href=\"/console/?cmd=run_peer_test&token=")) << inTarget.body;
    EXPECT_TRUE(b.WaitForLog("HTTPServer: Request: http://***:***@127.0.0.3:7070/?page=commands", 10s));
    EXPECT_TRUE(b.HasLog("HTTPServer: Auth failure from 127.0.0."));
    EXPECT_FALSE(b.HasLog("s3cret"));
    // B carries no transit tunnel (see the stops below)
    EXPECT_TRUE(Has(Get(authB + "?page=transit_tunnels").body,
                    "<b>Transit Tunnels:</b> no transit tunnels currently built.<br>\r\n"));
  }
  {
    SCOPED_TRACE("chromium: DOM and pictures");
    auto dA = Finish(wide), dB = Finish(black);
    ASSERT_TRUE(dA.exited) << dA.err;
    ASSERT_TRUE(dB.exited) << dB.err;
    EXPECT_TRUE(Has(dA.out, "<div class=\"header\"><b>vantro</b> webconsole</div>")) << dA.out;
    EXPECT_TRUE(Has(dA.out, "<title>vantro Webconsole</title>"));
    EXPECT_TRUE(Has(dA.out, "<html lang=\"en\">"));
    // A accepts transit tunnels and is no floodfill; no SAM runs in the test routers
    const std::vector<std::pair<std::string, std::string>> menuA = {
        {"Main page", "/"},
        {"Router commands", "/?page=commands"},
        {"Local Destinations", "/?page=local_destinations"},
        {"Tunnels", "/?page=tunnels"},
        {"Transit Tunnels", "/?page=transit_tunnels"},
        {"Transports", "/?page=transports"},
        {"I2P tunnels", "/?page=i2p_tunnels"},
    };
    EXPECT_EQ(Menu(dA.out), menuA);
    auto menuB = Menu(dB.out);
    ASSERT_EQ(menuB.size(), menuA.size()) << dB.out;
    for (size_t i = 0; i < menuA.size(); i++) EXPECT_EQ(menuB[i].second, "/console" + menuA[i].second);
    for (const auto& [dom, root] :
         {std::make_pair(dA.out, std::string("/")), std::make_pair(dB.out, std::string("/console/"))})
      for (const auto& link : Links(dom))
        if (link.rfind("data:", 0) != 0) EXPECT_EQ(link.rfind(root, 0), 0u) << link;
    EXPECT_TRUE(Has(dA.out, "<table class=\"services\"><caption>Services</caption>"));

    ASSERT_TRUE(Finish(narrow).exited);
    const std::string dir = Net().Dir();
    auto png = testutil::RunPythonScript(
        "console/py/png_check.py",
        {"layout " + dir + "/wide.png 4FD1C5 103456", "layout " + dir + "/narrow.png 4FD1C5 103456",
         "pixel " + dir + "/wide.png 2 2", "pixel " + dir + "/black.png 2 2"},
        true);
    ASSERT_PY_OK(png);
    ASSERT_EQ(png.lines.size(), 4u);
    EXPECT_EQ(png.lines[0].rfind("left ", 0), 0u) << png.lines[0];
    EXPECT_EQ(png.lines[1].rfind("above ", 0), 0u) << png.lines[1];
    EXPECT_EQ(png.lines[2], "FAFAFA");
    EXPECT_EQ(png.lines[3], "242424");
  }
  {
    SCOPED_TRACE("puppeteer-core: clicks");
    auto run = Net().Run({m_Node, testutil::SourceDir() + "/tests/console/node/console.mjs", m_Chromium, urlA,
                          a.DataDir(), Net().Dir()},
                         180s);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err << run.out;
    const std::string& seen = run.out;
    EXPECT_TRUE(Has(seen, "\"clicked\":[{\"url\":\"" + urlA + "\",\"status\":200}")) << seen;
    for (const char* page :
         {"commands", "local_destinations", "tunnels", "transit_tunnels", "transports", "i2p_tunnels"})
      EXPECT_TRUE(Has(seen, "{\"url\":\"" + urlA + "?page=" + page + "\",\"status\":200}")) << page << seen;
    EXPECT_TRUE(Has(seen, "Command accepted")) << seen;
    EXPECT_TRUE(Has(seen, "\"backUrl\":\"" + urlA + "?page=commands\"")) << seen;
    EXPECT_TRUE(Has(seen, "\"transitLinks\":[\"Accept transit tunnels\"]")) << seen;
    auto png = testutil::RunPythonScript(
        "console/py/png_check.py",
        {"pixel " + Net().Dir() + "/styled.png 2 2", "pixel " + Net().Dir() + "/unstyled.png 2 2"}, true);
    ASSERT_PY_OK(png);
    ASSERT_EQ(png.lines.size(), 2u);
    EXPECT_EQ(png.lines[0], "0000FF");
    EXPECT_EQ(png.lines[1], "FAFAFA");
  }
  {
    SCOPED_TRACE("curl: commands");
    const std::string token = Token(urlA);
    ASSERT_FALSE(token.empty());
    auto command = [&](const std::string& query) { return Get(urlA + "?" + query + "&token=" + token); };
    for (int i = 0; i < 2; i++) EXPECT_TRUE(Has(command("cmd=enable_transit").body, "Command accepted"));
    EXPECT_TRUE(Has(Get(urlA + "?page=commands").body, ">Decline transit tunnels</a>"));
    EXPECT_TRUE(Has(Get(urlA + "?cmd=disable_transit").body, "Invalid token"));
    EXPECT_TRUE(Has(Get(urlA + "?cmd=disable_transit&token=1").body, "Invalid token"));
    // a token that is no number: no reply at all, and the console goes on
    EXPECT_EQ(Get(urlA + "?cmd=disable_transit&token=abc").exit, 52);  // empty reply
    EXPECT_TRUE(Has(Get(urlA + "?page=commands").body, ">Decline transit tunnels</a>"));

    for (const char* limit : {"1", "10000001"}) {
      auto r = command(std::string("cmd=limittransit&limit=") + limit);
      EXPECT_TRUE(Has(r.body, "Transit tunnels count must be at least 2 and not exceed 10000000")) << limit;
    }
    for (const char* limit : {"2", "10000000"}) {
      EXPECT_TRUE(Has(command(std::string("cmd=limittransit&limit=") + limit).body, "Command accepted"));
      EXPECT_TRUE(Has(Get(urlA + "?page=commands").body, std::string("name=\"limit\" value=\"") + limit + "\""));
    }

    EXPECT_TRUE(Has(command("cmd=set_loglevel&level=info").body, "Command accepted"));
    EXPECT_TRUE(a.WaitForLog("Log: Logging level set to info", 10s));
    EXPECT_TRUE(Has(command("cmd=set_loglevel&level=DEBUG").body, "Command accepted"));
    EXPECT_TRUE(a.WaitForLog("HTTPServer: Unknown loglevel set attempted", 10s));
    EXPECT_FALSE(a.HasLog("Log: Logging level set to DEBUG"));
    EXPECT_TRUE(Has(command("cmd=set_loglevel&level=debug").body, "Command accepted"));
    EXPECT_TRUE(Has(command("cmd=reload_css").body, "Command accepted"));
    // debug lines again
    EXPECT_TRUE(a.WaitForLog("HTTPServer: Request: /?cmd=reload_css", 10s));
    EXPECT_TRUE(Has(command("cmd=run_peer_test").body, "Command accepted"));
    EXPECT_TRUE(Has(command("cmd=reload_tunnels_config").body, "Command accepted"));

    // the server tunnel's destination signs a registration record
    auto b32 = testutil::RunPythonScript("console/py/regstring.py", {"b32 " + a.DataDir() + "/site.dat"}, true);
    ASSERT_PY_OK(b32);
    ASSERT_EQ(b32.lines.size(), 1u);
    const std::string dest = b32.lines[0];
    EXPECT_TRUE(Has(command("cmd=closestream&b32=" + dest + "&streamID=0").body, "StreamID can't be null"));
    EXPECT_TRUE(Has(command("cmd=closestream&b32=" + dest + "&streamID=5").body,
                    "Stream not found or already was closed"));
    auto reg = command("cmd=get_reg_string&b32=" + dest + "&name=test.i2p").body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reg, m, std::regex("<textarea[^>]*>([^<]*)</textarea>"))) << reg;
    auto verified = testutil::RunPythonScript("console/py/regstring.py",
                                              {"verify " + dest + " test.i2p " + Unescape(m[1])}, true);
    ASSERT_PY_OK(verified);
    EXPECT_EQ(verified.lines, std::vector<std::string>{"ok"}) << m[1];
    EXPECT_TRUE(Has(command("cmd=get_reg_string&b32=" + dest + "&name=abc").body, "Domain must end with .i2p"));
    EXPECT_TRUE(
        Has(command("cmd=get_reg_string&b32=" + dest + "&name=x.b32.i2p").body, "Domain can't end with .b32.i2p"));
    EXPECT_TRUE(Has(command("cmd=get_reg_string&b32=" + dest + "&name=%3Cx%3E.i2p").body, ">&lt;x&gt;.i2p="));

    // the reply is already in the new language
    EXPECT_TRUE(Has(command("cmd=setlanguage&lang=russian").body, "Команда принята"));
    EXPECT_TRUE(Has(Get(urlA).body, "<html lang=\"ru\">"));
  }
  {
    SCOPED_TRACE("the daemon's stops");
    // B has no transit tunnel: its graceful shutdown ends at the next
    // second. Both routers stop side by side.
    const std::string tokenB = Token(authB), tokenA = Token(urlA);
    ASSERT_FALSE(tokenB.empty());
    ASSERT_FALSE(tokenA.empty());
    EXPECT_TRUE(Has(Get(authB + "?cmd=shutdown_start&token=" + tokenB).body, "Command accepted"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(Has(Get(urlA + "?cmd=terminate&token=" + tokenA).body, "Команда принята"));  // A speaks Russian now
    ASSERT_TRUE(testutil::WaitUntil([&] { return !a.Running(); }, 20s)) << a.Describe();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    RecordProperty("terminate_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(a.Result().exited && a.Result().status == 0) << a.Describe();
    EXPECT_FALSE(std::filesystem::exists(a.PidFile()));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !b.Running(); }, 20s)) << b.Describe();
    EXPECT_TRUE(b.Result().exited && b.Result().status == 0) << b.Describe();
    EXPECT_TRUE(b.HasLog("Graceful shutdown"));
  }
}

// The console and the HTTP proxy's pages in every language the console
// offers, each chosen as a person does (the selector of the commands page)
// in chromium: no format conversion is left unfilled, and the console's
// pages carry the language's tag and direction.
TEST_F(ConsoleNetwork, EveryLanguageFillsItsPagesAndTagsThem) {
  auto& a = Net().AddRouter(2);
  a.SetOption("http.enabled", "true");
  a.SetOption("http.address", a.Host());
  a.SetOption("http.port", "7070");
  a.SetOption("httpproxy.enabled", "true");
  a.SetOption("httpproxy.address", a.Host());
  a.SetOption("httpproxy.port", "4444");
  e2e::ZeroHopOptions(a, "httpproxy.");
  ASSERT_TRUE(a.Start()) << a.Describe();
  ASSERT_TRUE(a.WaitUntilStarted(60s)) << a.Describe();
  ASSERT_TRUE(a.WaitForLog("Clients: Starting HTTP Proxy at " + a.Host() + ":4444", 60s)) << a.Describe();
  const std::string console = "http://" + a.Host() + ":7070/";
  // a host outside the overlay and an unknown name: two of the proxy's pages
  const std::vector<std::string> proxied = {"http://outside.example/", "http://nosuch.i2p/"};

  // the languages table: key and the tag of the page's lang attribute
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"afrikaans", "af"}, {"armenian", "hy"},  {"chinese", "zh-CN"}, {"czech", "cs"},     {"english", "en"},
      {"esperanto", "eo"}, {"filipino", "fil"}, {"finnish", "fi"},    {"french", "fr"},    {"german", "de"},
      {"hebrew", "he"},    {"hindi", "hi"},     {"italian", "it"},    {"persian", "fa"},   {"polish", "pl"},
      {"portuguese", "pt"}, {"russian", "ru"},  {"spanish", "es"},    {"swedish", "sv"},   {"turkish", "tr"},
      {"turkmen", "tk"},   {"ukrainian", "uk"}, {"uzbek", "uz"}};
  const std::string out = Net().Dir() + "/languages";
  std::filesystem::create_directories(out);
  std::vector<std::string> cmd = {m_Node, testutil::SourceDir() + "/tests/console/node/pages.mjs", "languages",
                                  m_Chromium, a.Host() + ":4444", console, out};
  cmd.insert(cmd.end(), proxied.begin(), proxied.end());
  auto run = Net().Run(cmd, 250s);
  ASSERT_TRUE(run.exited && run.status == 0) << run.err << run.out << a.Describe();

  // what chromium saw of each page, in the order loaded
  std::string expected = "{\"languages\":[";
  for (const auto& [key, code] : languages) {
    const std::string dir = key == "hebrew" ? "\"rtl\"" : "null";
    expected += std::string(key == languages.front().first ? "" : ",") + "{\"key\":\"" + key + "\",\"pages\":[";
    for (const std::string& url : {console, console + "?page=commands"})
      expected += "{\"url\":\"" + url + "\",\"status\":200,\"lang\":\"" + code + "\",\"dir\":" + dir + "},";
    for (const auto& url : proxied)
      expected += "{\"url\":\"" + url + "\",\"status\":500,\"lang\":null,\"dir\":null}" +
                  (url == proxied.back() ? "" : ",");
    expected += "]}";
  }
  expected += "]}\n";
  EXPECT_EQ(run.out, expected);

  for (const auto& [key, code] : languages) {
    SCOPED_TRACE(key);
    for (size_t n = 0; n < 2 + proxied.size(); n++) {
      const std::string page = e2e::ReadWholeFile(out + "/" + key + "-" + std::to_string(n) + ".html");
      ASSERT_FALSE(page.empty()) << n;
      for (const char* conversion : {"%d", "%s", "%%"})
        EXPECT_FALSE(Has(page, conversion)) << n << " holds " << conversion << ":\n" << page;
    }
    // the conversions were filled: the host named in the proxy's page
    EXPECT_TRUE(Has(e2e::ReadWholeFile(out + "/" + key + "-2.html"), "outside.example")) << key;
  }
  // the uptime counted in the language: some form of "seconds" in Russian
  EXPECT_TRUE(Has(e2e::ReadWholeFile(out + "/russian-0.html"), " секунд")) << e2e::ReadWholeFile(out + "/russian-0.html");
  EXPECT_FALSE(a.HasLog("Runtime exception")) << a.Describe();
  EXPECT_TRUE(a.Stop(20s)) << a.Describe();
}

// The base64 text that a SAM session's link carries for an id.
std::string Base64Of(const std::string& text) {
  return i2p::data::ByteStreamToBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::vector<std::string> AllMatches(const std::string& text, const std::string& pattern, int group = 1) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[group]);
  return found;
}

// The transports page's slides as chromium shows them: id, the count of
// its label, its entries' texts.
struct Slide {
  std::string id;
  int count = -1;
  std::vector<std::string> entries;
};

std::vector<Slide> Slides(const std::string& dom) {
  std::vector<Slide> slides;
  std::regex label("<label for=\"(slide_[a-z0-9]+)\"><b>[^<]*</b> \\( (\\d+) \\)</label>");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), label); it != std::sregex_iterator(); ++it) {
    Slide slide{(*it)[1], std::stoi((*it)[2]), {}};
    const size_t from = it->position() + it->length();
    size_t to = dom.find("<div class=\"slide\">", from);
    const std::string content = dom.substr(from, to == std::string::npos ? std::string::npos : to - from);
    for (const auto& entry : AllMatches(content, "<div class=\"listitem\">([\\s\\S]*?)</div>"))
      if (entry != "&nbsp; ") slide.entries.push_back(entry);  // the list's closing blank line
    slides.push_back(std::move(slide));
  }
  return slides;
}

// The site fixture with its consoles, on NTCP2 and SSU2 over IPv4 and IPv6; B's HTTP proxy builds one-hop tunnels (through A or
// the floodfill, the only multi-hop tunnels of the network), its SOCKS
// proxy, SAM and I2CP run, and local programs hold SAM and I2CP sessions.
TEST_F(ConsoleNetwork, PagesOfALiveNetwork) {
  e2e::SiteOptions options;
  options.udpEcho = true;
  // A speaks NTCP2 over IPv4 alone, so its sessions are of that kind; the
  // others meet over IPv6, which comes first
  options.eachRouter = [](e2e::TestRouter& r) {
    const bool a = r.Index() == 2;
    r.SetOption("ssu2.enabled", a ? "false" : "true");
    r.SetOption("ipv6", a ? "false" : "true");
    if (!a) {
      r.SetOption("address6", r.Host6());
      r.SetOption("ssu2.mtu6", "1500");
    }
    r.SetOption("http.enabled", "true");
    r.SetOption("http.address", r.Host());
    r.SetOption("http.port", "7070");
  };
  ASSERT_NO_FATAL_FAILURE(SetUpSite(options));
  auto& floodfill = *m_SiteRouters[0];
  auto& a = *m_SiteHost;
  auto& b = *m_SiteClient;
  b.SetOption("httpproxy.enabled", "true");
  b.SetOption("httpproxy.address", b.Host());
  b.SetOption("httpproxy.port", "4444");
  for (const char* dir : {"inbound", "outbound"}) {
    b.SetOption(std::string("httpproxy.") + dir + ".length", "1");
    b.SetOption(std::string("httpproxy.") + dir + ".quantity", "2");
  }
  b.SetOption("socksproxy.enabled", "true");
  b.SetOption("socksproxy.address", b.Host());
  b.SetOption("socksproxy.port", "4447");
  e2e::ZeroHopOptions(b, "socksproxy.");
  b.SetOption("sam.enabled", "true");
  b.SetOption("sam.address", b.Host());
  b.SetOption("sam.port", "7656");
  b.SetOption("i2cp.enabled", "true");
  b.SetOption("i2cp.address", b.Host());
  b.SetOption("i2cp.port", "7654");
  ASSERT_NO_FATAL_FAILURE(StartSiteClient());
  const std::string urlF = "http://" + floodfill.Host() + ":7070/", urlA = "http://" + a.Host() + ":7070/",
                    urlB = "http://" + b.Host() + ":7070/";

  // the local programs' sessions
  auto programs = Net().Start({"python3", testutil::SourceDir() + "/tests/console/py/console_clients.py", b.Host(),
                               "7656", "7654", "900"});
  ASSERT_TRUE(programs);
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return Has(programs->Result().out, "}\n") || !programs->Running(); }, 180s));
  const std::string said = programs->Result().out;
  if (Has(said, "\"skip\"")) ORACLE_UNAVAILABLE(said);
  ASSERT_FALSE(Has(said, "\"error\"")) << said << programs->Result().err << b.Describe();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m,
                                std::regex("\"b32\": \"([a-z2-7]{52})\\.b32\\.i2p\", \"id\": (\\d+), \"kind\": "
                                           "\"ls2\"")))
      << said;
  const std::string i2cpB32 = m[1], i2cpId = m[2];
  ASSERT_TRUE(std::regex_search(said, m, std::regex("\"b32\": \"([a-z2-7]{52})\\.b32\\.i2p\", \"id\": (\\d+), "
                                                    "\"kind\": \"ls1\"")))
      << said;
  const std::string i2cpType1B32 = m[1], i2cpType1Id = m[2];
  const std::string subLt = "sub<1", subImg = "<img/src/onerror=alert(1)>";

  // a download through B's HTTP proxy that runs until its stream is closed
  // (read as fast as it comes, so that no backlog outlives the stream); one
  // that ended at once, before the site's lease set could be found, is
  // started again, as a user would reload
  const std::vector<std::string> fetch = {"--max-time", "1200", "-x", "http://" + b.Host() + ":4444", "-o",
                                          "/dev/null", "http://site.i2p/size/50000000000"};
  auto download = StartCurl(fetch);
  ASSERT_TRUE(download);
  std::string proxyB32, proxyPage;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        if (!download || !download->Running()) download = StartCurl(fetch);
        for (const auto& d : AllMatches(Get(urlB + "?page=local_destinations").body,
                                        "\\?page=local_destination&b32=([a-z2-7]{52})\"")) {
          auto page = Get(urlB + "?page=local_destination&b32=" + d).body;
          if (Has(page, "?cmd=closestream&b32=" + d + "&streamID=")) {
            proxyB32 = d;
            proxyPage = page;
            return true;
          }
        }
        return false;
      },
      180s))
      << b.Describe();
  // the one-hop tunnels: a transit tunnel on A or on the floodfill
  std::string transitA, transitF;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        transitA = Get(urlA + "?page=transit_tunnels").body;
        transitF = Get(urlF + "?page=transit_tunnels").body;
        return Has(transitA, "tcell_right") || Has(transitF, "tcell_right");
      },
      180s));
  auto& carrier = Has(transitA, "tcell_right") ? a : floodfill;
  // The floodfill's page lists B's type-1 lease set and the site's only once
  // they have been published and stored: the I2CP session reports itself
  // created before that, and a busy machine takes a while.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        const std::string page = Get(urlF + "?page=leasesets").body;
        return Has(page, ">" + i2cpType1B32 + "</label>") && Has(page, ">" + m_Site.b32 + "</label>");
      },
      180s))
      << floodfill.Describe();

  const std::vector<std::string> urls = {
      urlB + "?page=local_destinations",                                // 0
      urlB + "?page=local_destination&b32=" + proxyB32,                 // 1
      urlB + "?page=i2cp_local_destination&i2cp_id=" + i2cpId,          // 2
      urlB + "?page=tunnels",                                           // 3
      urlB + "?page=transit_tunnels",                                   // 4
      urlB + "?page=transports",                                        // 5
      urlB + "?page=sam_sessions",                                      // 6
      urlB + "?page=sam_session&sam_id=" + Base64Of(subLt),             // 7
      urlB + "?page=sam_session&sam_id=" + Base64Of(subImg),            // 8
      urlB + "?page=i2p_tunnels",                                       // 9
      urlA + "?page=local_destination&b32=" + m_Site.b32,               // 10
      urlA + "?page=i2p_tunnels",                                       // 11
      urlA + "?page=leasesets",                                         // 12
      urlA + "?page=transports",                                        // 13
      urlF + "?page=leasesets",                                         // 14
      urlF + "?page=transports",                                        // 15
      (&carrier == &a ? urlA : urlF) + "?page=transit_tunnels",         // 16
      urlB + "?page=sam_session&sam_id=" + Base64Of("boss"),            // 17
  };
  const std::string shots = Net().Dir() + "/pages";
  std::filesystem::create_directories(shots);
  auto Dom = [&](size_t n) { return e2e::ReadWholeFile(shots + "/" + std::to_string(n) + ".html"); };
  {
    SCOPED_TRACE("chromium: every page, and no script of outside text runs");
    std::vector<std::string> cmd = {m_Node, testutil::SourceDir() + "/tests/console/node/page_shots.mjs", m_Chromium,
                                    shots, "1280"};
    cmd.insert(cmd.end(), urls.begin(), urls.end());
    auto run = Net().Run(cmd, 300s);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err << run.out;
    for (const auto& url : urls)
      EXPECT_TRUE(Has(run.out, "{\"url\":\"" + url + "\",\"status\":200,\"dialogs\":[]}")) << url << run.out;
    EXPECT_FALSE(Has(run.out, "alert:")) << run.out;
  }
  {
    SCOPED_TRACE("local_destinations");
    const std::string dom = Dom(0);
    const auto links = AllMatches(dom, "<a href=\"/\\?page=local_destination&amp;b32=([a-z2-7]{52})\">\\1\\.b32\\.i2p</a>");
    EXPECT_GE(links.size(), 2u) << dom;  // at least the shared one and the proxies' one
    EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).count(proxyB32), 1u) << dom;
    EXPECT_TRUE(Has(dom, "?page=i2cp_local_destination&amp;i2cp_id=" + i2cpId +
                             "\">[ &lt;b&gt;x&lt;/b&gt;&amp;'\" ]</a> ⇔ " + i2cpB32 + ".b32.i2p"))
        << dom;
    EXPECT_TRUE(Has(dom, "?page=i2cp_local_destination&amp;i2cp_id=" + i2cpType1Id +
                             "\">[ &lt;img src=x onerror=alert(1)&gt; ]</a> ⇔ " + i2cpType1B32 + ".b32.i2p"))
        << dom;
    EXPECT_FALSE(Has(dom, "<b>x</b>")) << dom;
    EXPECT_FALSE(Has(dom, "<img")) << dom;
  }
  {
    SCOPED_TRACE("local_destination of B's HTTP proxy");
    const std::string dom = Dom(1);
    EXPECT_TRUE(Has(dom, "<textarea readonly=\"\" cols=\"80\" rows=\"1\">" + proxyB32 + "</textarea>")) << dom;
    EXPECT_TRUE(std::regex_search(dom, std::regex("<textarea readonly=\"\" cols=\"80\" rows=\"8\">[A-Za-z0-9~-]{516,}=*</textarea>")))
        << dom;
    EXPECT_TRUE(Has(dom, "<b>Inbound tunnels:</b>")) << dom;
    EXPECT_TRUE(Has(dom, "<b>Outbound tunnels:</b>")) << dom;
    EXPECT_TRUE(std::regex_search(dom, std::regex("⇒ \\d+:me"))) << dom;
    // it holds the site's lease set, with its expire button
    EXPECT_TRUE(Has(dom, "<label for=\"slide-lease\"><b>LeaseSets:</b> <i>")) << dom;
    EXPECT_TRUE(Has(dom, "<td>" + m_Site.b32 + "</td><td><a class=\"button\" href=\"/?cmd=expirelease&amp;b32=" +
                             proxyB32 + "&amp;lease=" + m_Site.b32 + "&amp;token="))
        << dom;
    // a transient, unpublished destination: no registration form
    EXPECT_FALSE(Has(dom, "slide-regaddr")) << dom;
    EXPECT_TRUE(Has(dom, "<caption>Streams</caption>")) << dom;
    EXPECT_TRUE(std::regex_search(dom, std::regex("<tr><td>\\d+</td><td><a class=\"button\" href=\"/\\?cmd=closestream&amp;b32=" +
                                                  proxyB32 + "&amp;streamID=\\d+&amp;token=\\d+\" title=\"Close stream\">")))
        << dom;
  }
  {
    SCOPED_TRACE("local_destination of A's site: public, so the registration form");
    const std::string dom = Dom(10);
    EXPECT_TRUE(Has(dom, "<label for=\"slide-regaddr\"><b>Address registration line</b></label>")) << dom;
    EXPECT_TRUE(Has(dom, "name=\"b32\" value=\"" + m_Site.b32 + "\"")) << dom;
  }
  {
    SCOPED_TRACE("i2cp_local_destination");
    const std::string dom = Dom(2);
    EXPECT_TRUE(Has(dom, "<b>I2CP Local Destination:</b>")) << dom;
    EXPECT_TRUE(Has(dom, "rows=\"1\">" + i2cpB32 + "</textarea>")) << dom;
    EXPECT_FALSE(Has(dom, "slide-regaddr")) << dom;
    EXPECT_FALSE(Has(dom, "Streams")) << dom;
    const int id = std::stoi(i2cpId);
    // query values reach the page undecoded: a leading blank cannot come in
    // a link, so the live check takes a sign and a tail (the unit table has
    // the blank)
    for (const std::string& value : {"+" + i2cpId + "x", std::to_string(id + 65536)}) {
      auto page = Get(urlB + "?page=i2cp_local_destination&i2cp_id=" + value).body;
      EXPECT_TRUE(Has(page, "rows=\"1\">" + i2cpB32 + "</textarea>")) << value << page;
    }
    EXPECT_TRUE(Has(Get(urlB + "?page=i2cp_local_destination&i2cp_id=" + std::to_string(id ^ 1)).body,
                    "I2CP session not found"));
    auto none = Get(urlB + "?page=i2cp_local_destination&i2cp_id=x");
    EXPECT_EQ(none.exit, 52);  // no reply at all
    EXPECT_EQ(Get(urlB).code, 200);  // and the console goes on
    EXPECT_TRUE(Has(Get(urlA + "?page=i2cp_local_destination&i2cp_id=1").body, "I2CP is not enabled"));
  }
  {
    SCOPED_TRACE("tunnels and transit tunnels");
    const std::string dom = Dom(3);
    EXPECT_TRUE(std::regex_search(dom, std::regex("<b>Queue size:</b> \\d+<br>"))) << dom;
    EXPECT_TRUE(std::regex_search(dom, std::regex("<b>TBM Queue size:</b> \\d+<br>"))) << dom;
    // inbound lines end at the tunnel's id and ":me", outbound ones start there
    const auto in = dom.find("<b>Inbound tunnels:</b>"), out = dom.find("<b>Outbound tunnels:</b>");
    ASSERT_TRUE(in != std::string::npos && out != std::string::npos && in < out) << dom;
    const std::string inbound = dom.substr(in, out - in), outbound = dom.substr(out);
    const auto inLines = AllMatches(inbound, "<div class=\"listitem\">([\\s\\S]*?)</div>");
    const auto outLines = AllMatches(outbound, "<div class=\"listitem\">([\\s\\S]*?)</div>");
    ASSERT_FALSE(inLines.empty()) << dom;
    ASSERT_FALSE(outLines.empty()) << dom;
    for (const auto& line : inLines)
      EXPECT_TRUE(std::regex_search(line, std::regex("⇒ \\d+:me( \\( \\d+ms \\))?<span class=\"tunnel [a-z]+\">")))
          << line;
    for (const auto& line : outLines) EXPECT_TRUE(std::regex_search(line, std::regex("^\\d+:me ⇒"))) << line;
    EXPECT_TRUE(Has(dom, "<span class=\"tunnel established\"> established (exploratory)</span>")) << dom;
    EXPECT_TRUE(Has(dom, "<span class=\"tunnel established\"> established</span>")) << dom;
    const std::string raw = Get((&carrier == &a ? urlA : urlF) + "?page=transit_tunnels").body;
    const auto ids = AllMatches(raw, "<td class=\"tcell_right\">([ 0-9]+)</td><td>");
    ASSERT_FALSE(ids.empty()) << raw;
    for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex(" *[0-9]+")) && id.size() >= 10) << "[" << id << "]";
    EXPECT_TRUE(Has(Dom(16), "<b>Transit Tunnels:</b>")) << Dom(16);
  }
  {
    SCOPED_TRACE("transports");
    std::set<std::string> kinds;
    for (size_t n : {5u, 13u, 15u}) {
      const std::string dom = Dom(n);
      for (const auto& slide : Slides(dom)) {
        SCOPED_TRACE(slide.id);
        EXPECT_EQ(slide.count, static_cast<int>(slide.entries.size())) << dom;
        const bool six = slide.id.size() > 2 && slide.id.substr(slide.id.size() - 2) == "v6";
        if (!slide.entries.empty()) kinds.insert(slide.id);
        for (const auto& entry : slide.entries) {
          // one arrow, on the side of who opened it
          EXPECT_TRUE(std::regex_search(entry, std::regex("^ ⇒ [A-Za-z0-9~-]{4}: ")) !=
                      std::regex_search(entry, std::regex("^ &nbsp; [A-Za-z0-9~-]{4}: .* ⇒ ")))
              << entry;
          EXPECT_TRUE(Has(entry, six ? "fd00::" : "127.0.0.")) << entry;
          if (slide.id.rfind("slide_ntcp2", 0) == 0) EXPECT_FALSE(Has(entry, "[itag:")) << entry;
          for (const auto& pq : AllMatches(entry, "\\[pq=(\\d+)\\]")) EXPECT_EQ(pq, "4") << entry;
        }
      }
    }
    // A's NTCP2 over IPv4; B and the floodfill over IPv6, by NTCP2 or SSU2
    EXPECT_EQ(kinds.count("slide_ntcp2"), 1u);
    EXPECT_EQ(kinds.count("slide_ssu2"), 0u);
    EXPECT_EQ(kinds.count("slide_ntcp2v6") + kinds.count("slide_ssu2v6"), kinds.size() - 1);
    EXPECT_GE(kinds.size(), 2u);
    RecordProperty("transports", [&] {
      std::string all;
      for (const auto& k : kinds) all += k + " ";
      return all;
    }());
  }
  {
    SCOPED_TRACE("SAM sessions");
    const std::string dom = Dom(6);
    EXPECT_TRUE(Has(dom, "?page=sam_session&amp;sam_id=" + Base64Of(subLt) + "\">")) << dom;
    EXPECT_TRUE(Has(dom, " (sub&lt;1)</a>")) << dom;
    EXPECT_TRUE(Has(dom, " (&lt;img/src/onerror=alert(1)&gt;)</a>")) << dom;
    EXPECT_FALSE(Has(dom, "<img")) << dom;
    // the sub-sessions share the master's destination; its connection is the session's socket
    for (size_t n : {7u, 8u, 17u})
      EXPECT_TRUE(std::regex_search(Dom(n), std::regex("\\?page=local_destination&amp;b32=[a-z2-7]{52}\">"))) << Dom(n);
    EXPECT_TRUE(std::regex_search(Dom(17), std::regex("<div class=\"listitem\">session \\[127\\.0\\.0\\.\\d+:\\d+\\]</div>")))
        << Dom(17);
    EXPECT_TRUE(Has(Get(urlB + "?page=sam_session").body, "No sam_id"));
    EXPECT_TRUE(Has(Get(urlB + "?page=sam_session&sam_id====").body, "Invalid sam_id"));
  }
  {
    SCOPED_TRACE("i2p_tunnels");
    const std::string domB = Dom(9), domA = Dom(11);
    EXPECT_TRUE(std::regex_search(domB, std::regex("<b>Client Tunnels:</b>[\\s\\S]*>HTTP Proxy</a> ⇐ [a-z2-7]{52}\\.b32\\.i2p"))) << domB;
    EXPECT_TRUE(std::regex_search(domB, std::regex(">SOCKS Proxy</a> ⇐ [a-z2-7]{52}\\.b32\\.i2p"))) << domB;
    EXPECT_TRUE(Has(domA, ">site</a> ⇒ " + m_Site.b32 + ".b32.i2p:80<")) << domA;
    EXPECT_TRUE(Has(domA, ">site8080</a> ⇒ " + m_Site.b32 + ".b32.i2p:8080<")) << domA;
    EXPECT_TRUE(Has(domA, "<b>Server Forwards:</b>")) << domA;
    EXPECT_TRUE(Has(domA, ">echo</a> ⇐ " + m_Echo.b32 + ".b32.i2p")) << domA;
  }
  {
    SCOPED_TRACE("leasesets");
    EXPECT_TRUE(Has(Dom(12), "<b>LeaseSets:</b> floodfill mode is disabled.<br>")) << Dom(12);
    const std::string dom = Dom(14);
    const auto slides = AllMatches(dom, "<label for=\"slide(\\d+)\">([a-z2-7]{52})</label>");
    ASSERT_FALSE(slides.empty()) << dom;
    for (size_t i = 0; i < slides.size(); i++) EXPECT_EQ(slides[i], std::to_string(i + 1));
    // B's type-1 I2CP lease set and the site's type-3 one, each with its leases
    for (const auto& [b32, type] :
         std::vector<std::pair<std::string, std::string>>{{i2cpType1B32, "1"}, {m_Site.b32, "3"}}) {
      const auto at = dom.find(">" + b32 + "</label>");
      ASSERT_NE(at, std::string::npos) << b32 << dom;
      const std::string entry = dom.substr(at, dom.find("<div class=\"leaseset", at) - at);
      EXPECT_TRUE(Has(entry, "<b>Store type:</b> " + type + "<br>")) << entry;
      EXPECT_TRUE(std::regex_search(entry, std::regex("<b>Expires:</b> \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}<br>")))
          << entry;
      EXPECT_TRUE(std::regex_search(entry, std::regex("<b>Non Expired Leases: [1-9]\\d*</b>"))) << entry;
    }
  }
  {
    SCOPED_TRACE("commands of the local destination page");
    std::smatch link;
    ASSERT_TRUE(std::regex_search(proxyPage, link, std::regex("\\?cmd=expirelease&b32=[a-z2-7]{52}&lease=[a-z2-7]{52}&token=\\d+")));
    EXPECT_TRUE(Has(Get(urlB + link.str()).body, "LeaseSet expiration time updated"));
    auto page = Get(urlB + "?page=local_destination&b32=" + proxyB32).body;
    ASSERT_TRUE(std::regex_search(page, link, std::regex("\\?cmd=closestream&b32=[a-z2-7]{52}&streamID=\\d+&token=\\d+")))
        << page;
    EXPECT_TRUE(Has(Get(urlB + link.str()).body, "Stream closed"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !download->Running(); }, 60s));
    // cut short: "transfer closed with outstanding read data remaining"
    EXPECT_EQ(download->Result().status, 18) << download->Result().err;
  }
  {
    SCOPED_TRACE("pictures: the menu beside the content, established and failed tunnels");
    // the routers that carry B's one-hop tunnels go: their tests fail
    ASSERT_TRUE(a.Stop(20s)) << a.Describe();
    ASSERT_TRUE(floodfill.Stop(20s)) << floodfill.Describe();
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return Has(Get(urlB + "?page=tunnels").body, "<span class=\"tunnel failed\">"); }, 240s))
        << Get(urlB + "?page=tunnels").body;
    std::filesystem::create_directories(shots + "/failed");
    auto run = Net().Run({m_Node, testutil::SourceDir() + "/tests/console/node/page_shots.mjs", m_Chromium, shots + "/failed",
                          "1280", urlB + "?page=tunnels"},
                         120s);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err << run.out;
    auto png = testutil::RunPythonScript(
        "console/py/png_check.py",
        {"count " + shots + "/3.png 56B734", "count " + shots + "/failed/0.png D33F3F",
         "layout " + shots + "/3.png 4FD1C5 103456"},
        true);
    ASSERT_PY_OK(png);
    ASSERT_EQ(png.lines.size(), 3u);
    EXPECT_GT(std::stoi(png.lines[0]), 0) << png.lines[0];
    EXPECT_GT(std::stoi(png.lines[1]), 0) << png.lines[1];
    EXPECT_EQ(png.lines[2].rfind("left ", 0), 0u) << png.lines[2];
  }
}

}  // namespace
