// Address-helper links: taking the parameter out of a URL (a table), and the
// confirmation flow through a proxy between two destinations joined in
// process, with an address book of the test's own: ask, add, redirect,
// update, a forced update from another page, a value the book refuses, and
// a proxy without helper support.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProxyLinkTestHelpers.h"
#include "client/AddressBook.h"
#include "common/LogCapture.h"
#include "destination/Destination.h"
#include "proxy/HTTPAddressHelper.h"
#include "proxy/HTTPProxyPages.h"

namespace {

using i2p::proxy::ExtractAddressHelper;

// One row of the table. jump and confirm are compared only when found is true; left and malformed
// are compared for every row.
struct ExtractCase {
  const char* what;
  std::string url;
  bool found;
  std::string jump;
  bool confirm;
  std::string left;  // the URL afterwards
  bool malformed = false;  // logged as a malformed jump link
};

// Each row is parsed, put through the extraction and written out again, so the last comparison
// also shows that the remaining parameters are joined properly: "?a=1&helper&update=true&b=2" has
// to come back as "?a=1&b=2", with no stray separator.
TEST(HTTPAddressHelper, ExtractionTakesOutTheHelperAndTheUpdateWhereTheyStand) {
  // Holds - and ~, which this alphabet has, and padding at the end. The rows below show + refused,
  // even when it arrives as %2B.
  const std::string b64 = "AAAA-~zz09==";
  // 52 characters of 5 bits are what a 256-bit hash needs in base32.
  const std::string b32 = std::string(52, 'a') + ".b32.i2p";
  const ExtractCase cases[] = {
      {"parameters around both", "http://new.i2p/p?a=1&i2paddresshelper=" + b64 + "&update=true&b=2", true, b64, true,
       "http://new.i2p/p?a=1&b=2"},
      {"the helper alone", "http://new.i2p/?i2paddresshelper=" + b64, true, b64, false, "http://new.i2p/"},
      {"update before the helper", "http://new.i2p/?update=true&i2paddresshelper=" + b64 + "&b=2", true, b64, true,
       "http://new.i2p/?b=2"},
      {"update apart from the helper", "http://new.i2p/?i2paddresshelper=" + b64 + "&a=1&update=true", true, b64, true,
       "http://new.i2p/?a=1"},
      {"update other than true stays", "http://new.i2p/?i2paddresshelper=" + b64 + "&update=no", true, b64, false,
       "http://new.i2p/?update=no"},
      {"a b32 address", "http://new.i2p/?i2paddresshelper=" + b32, true, b32, false, "http://new.i2p/"},
      {"percent-encoded, decoded before the check", "http://new.i2p/?i2paddresshelper=AB%3D%3D", true, "AB==", false,
       "http://new.i2p/"},
      {"an empty value", "http://new.i2p/?i2paddresshelper=", true, "", false, "http://new.i2p/"},
      {"a character outside the alphabet", "http://new.i2p/?i2paddresshelper=AB!C", false, "", false,
       "http://new.i2p/?i2paddresshelper=AB!C", true},
      {"other than = after =", "http://new.i2p/?i2paddresshelper=AB=C", false, "", false,
       "http://new.i2p/?i2paddresshelper=AB=C", true},
      {"percent-encoded outside the alphabet", "http://new.i2p/?i2paddresshelper=AB%2B", false, "", false,
       "http://new.i2p/?i2paddresshelper=AB%2B", true},
      {"no helper", "http://new.i2p/?a=1&update=true", false, "", false, "http://new.i2p/?a=1&update=true"},
      {"a name that only ends like it", "http://new.i2p/?xi2paddresshelper=AB", false, "", false,
       "http://new.i2p/?xi2paddresshelper=AB"},
  };
  for (const auto& c : cases) {
    // A capture for each row, so a malformed link logged by one row can't count for the next.
    testutil::LogCapture log;
    i2p::http::URL url;
    ASSERT_TRUE(url.parse(c.url)) << c.what;
    std::string jump;
    // Starts as true so that a row expecting false proves the call wrote it.
    bool confirm = true;
    EXPECT_EQ(ExtractAddressHelper(url, jump, confirm), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(jump, c.jump) << c.what;
      EXPECT_EQ(confirm, c.confirm) << c.what;
    }
    // A refused or absent helper must leave the URL as it was, update=true included, as the "no
    // helper" row shows.
    EXPECT_EQ(url.to_string(), c.left) << c.what;
    EXPECT_EQ(log.Contains("error - HTTPProxy: Malformed jump link "), c.malformed) << c.what;
  }
}

// Drives the confirmation flow one request at a time. What carries over from one Ask to the next
// is the binding in m_Book, since each Ask dials a new connection.
class HTTPAddressHelperTest : public proxytest::ProxyLinkTest {
 protected:
  // One request through the proxy; the answer.
  std::string Ask(const std::shared_ptr<i2p::proxy::HTTPProxy>& proxy, const std::string& url,
                  const std::string& referer = "") {
    // An empty referer leaves the header out altogether, which the proxy tells apart from a
    // foreign one. The Host header stays new.i2p whatever the URL names. The read waits for the
    // proxy to close, so this suits answers that end the connection, as the proxy's own pages and
    // redirects do here.
    auto s = Dial(proxy);
    Send(*s, "GET " + url + " HTTP/1.1\r\nHost: new.i2p\r\n" + (referer.empty() ? "" : "Referer: " + referer + "\r\n") +
                 "\r\n");
    std::string got;
    EXPECT_TRUE(ReadToEnd(*s, got)) << url;
    return got;
  }
  static std::string Content(const std::string& answer) { return proxytest::PageContent(answer); }
  // The b32 form of what the book holds; empty both for an unbound name and for one bound to
  // something other than an ident hash.
  std::string Bound(const std::string& name) {
    auto a = m_Book.FindAddress(name);
    return a && a->IsIdentHash() ? i2p::client::GetB32Address(a->identHash) : "";
  }

  // Proxies get only a pointer to it. TearDown stops them before the fixture and this book are
  // destroyed.
  i2p::client::AddressBook m_Book;
};

// The steps build on each other: unbound, then bound to side 1, then two refused updates, then
// bound to side 0. Moving one changes which page the later ones get.
TEST_F(HTTPAddressHelperTest, ANameIsBoundOnlyFromAPageUnderThatName) {
  auto proxy = StartProxy(false, "", &m_Book);
  // Two real identities give two values the book accepts. The link carries the whole identity in
  // base64, while the book is compared by the b32 of its hash.
  const std::string site = Side(1)->GetIdentity()->ToBase64(), other = Side(0)->GetIdentity()->ToBase64();
  const std::string siteB32 = i2p::client::GetB32Address(Side(1)->GetIdentHash());
  const std::string otherB32 = i2p::client::GetB32Address(Side(0)->GetIdentHash());
  const std::string link = "http://new.i2p/page?a=1&i2paddresshelper=" + site;

  // from nowhere: a page that asks, whose link repeats the helper
  auto page = proxytest::SplitPage(Ask(proxy, link));
  // Pages that only ask something carry status 500 too, so the tests tell them apart by content.
  EXPECT_EQ(page.statusLine, "HTTP/1.1 500 Internal Server Error");
  // Asking the same again gives the question again, as the first request has bound nothing.
  EXPECT_EQ(Content(Ask(proxy, link)),
            "<h1>Proxy info: Addresshelper request</h1>\r\n<p>To add host <b>new.i2p</b> in router's addressbook, "
            "click here: <a href=\"http://new.i2p/page?a=1&i2paddresshelper=" +
                site + "\">Continue</a>.</p>\r\n");
  EXPECT_EQ(Bound("new.i2p"), "");
  // A foreign referer gets the same question as none at all; a refusal comes only with
  // update=true.
  EXPECT_NE(Content(Ask(proxy, link, "http://elsewhere.i2p/")).find("Addresshelper request"), std::string::npos);
  EXPECT_EQ(Bound("new.i2p"), "");

  // that link, followed from the page under the name, binds it
  {
    testutil::LogCapture log;
    // The URL is the same as before and only the Referer differs: its host is the name being
    // added. The page's link no longer holds the helper, so following it is a plain request.
    EXPECT_EQ(Content(Ask(proxy, link, "http://new.i2p/page")),
              "<h1>Proxy info: Addresshelper adding</h1>\r\n<p>Host new.i2p added to router's addressbook from helper. "
              "Click here to proceed: <a href=\"http://new.i2p/page?a=1\">Continue</a>.</p>\r\n");
    EXPECT_TRUE(log.Contains("info - HTTPProxy: Added address from addresshelper for new.i2p"));
  }
  EXPECT_EQ(Bound("new.i2p"), siteB32);

  // bound already to the same: straight on, without the parameter
  page = proxytest::SplitPage(Ask(proxy, link));
  EXPECT_EQ(page.statusLine, "HTTP/1.1 302 Found");
  EXPECT_EQ(page.headers["Location"], "http://new.i2p/page?a=1");
  EXPECT_EQ(page.headers["Connection"], "close");

  // bound elsewhere: a page that offers the update
  const std::string update = "http://new.i2p/page?i2paddresshelper=" + other;
  // Even a referer under the name gets only the offer while update=true is absent; the offered
  // link is the one that adds it.
  EXPECT_EQ(Content(Ask(proxy, update, "http://new.i2p/")),
            "<h1>Proxy info: Addresshelper update</h1>\r\n<p>Host new.i2p is <font color=red>already in router's "
            "addressbook</font>. Click here to update record: <a href=\"http://new.i2p/page?i2paddresshelper=" +
                other + "&update=true\">Continue</a>.</p>\r\n");
  // its link from another page is refused
  {
    testutil::LogCapture log;
    // The address is the one just offered, now with update=true, so only the referer stands in its
    // way.
    EXPECT_NE(Content(Ask(proxy, update + "&update=true", "http://evil.i2p/"))
                  .find("<h1>Proxy info: Addresshelper forced update rejected</h1>"),
              std::string::npos);
    EXPECT_TRUE(log.Contains(
        "warn - HTTPProxy: Address update from addresshelper rejected for new.i2p (referer is harmful)"));
  }
  {
    testutil::LogCapture log;
    // Without a referer the page is the same; the log line gives the other reason, empty instead
    // of harmful.
    EXPECT_NE(Content(Ask(proxy, update + "&update=true")).find("Addresshelper forced update rejected"),
              std::string::npos);
    EXPECT_TRUE(log.Contains("rejected for new.i2p (referer is empty)"));
  }
  // Neither refusal has moved the binding from side 1.
  EXPECT_EQ(Bound("new.i2p"), siteB32);
  // from the page under the name it rebinds
  EXPECT_NE(Content(Ask(proxy, update + "&update=true", "http://new.i2p/page")).find("Addresshelper adding"),
            std::string::npos);
  // The helper's value was side 0's identity, so the name has now changed sides.
  EXPECT_EQ(Bound("new.i2p"), otherB32);
  // Runs the destinations until the proxy has let go of the handlers of all the connections above.
  EXPECT_TRUE(Run([&] { return proxy->GetNumHandlers() == 0; }));
}

// An empty value passes the extraction, as the table's "an empty value" row shows, so it is the
// book that turns it down.
TEST_F(HTTPAddressHelperTest, AValueTheBookRefusesIsAnErrorAndBindsNothing) {
  auto proxy = StartProxy(false, "", &m_Book);
  const std::string link = "http://empty.i2p/?i2paddresshelper=";
  // Without a referer the page still asks, because the value is not put to the book until the name
  // is to be added.
  EXPECT_NE(Content(Ask(proxy, link)).find("Addresshelper request"), std::string::npos);
  EXPECT_EQ(Content(Ask(proxy, link, "http://empty.i2p/")),
            "<h1>Proxy error: Invalid request</h1>\r\n<p>Malformed jump link</p>\r\n");
  // The refused add must not leave an entry without an address behind.
  EXPECT_EQ(m_Book.FindAddress("empty.i2p"), nullptr);
}

TEST_F(HTTPAddressHelperTest, TextFromTheLinkIsEscapedOnThePages) {
  auto proxy = StartProxy(false, "", &m_Book);
  // The path holds a quote and angle brackets that would end the href and open a tag if they were
  // copied as they are; in the page they must stand as entities.
  auto quoted = Content(Ask(proxy, "http://new.i2p/\"><i>?i2paddresshelper=AAAA"));
  EXPECT_NE(quoted.find("<a href=\"http://new.i2p/&quot;&gt;&lt;i&gt;?i2paddresshelper=AAAA\">"), std::string::npos)
      << quoted;
  // the host as the request wrote it
  auto content = Content(Ask(proxy, "http://a<b.i2p/?i2paddresshelper=AAAA"));
  EXPECT_NE(content.find("<b>a&lt;b.i2p</b>"), std::string::npos) << content;
  // The raw form must be absent everywhere on the page, not just replaced in the one place checked
  // above.
  EXPECT_EQ(content.find("a<b"), std::string::npos) << content;
}

// Two proxies lack one half each: the first has support switched on but no book, the second a book
// but support switched off. Both requests carry a referer under the name, which would otherwise
// get as far as adding it.
TEST_F(HTTPAddressHelperTest, WithoutSupportOrBookEveryHelperIsRefused) {
  testutil::LogCapture log;
  const std::string expected = "<h1>Proxy error: Invalid request</h1>\r\n<p>Addresshelper is not supported</p>\r\n";
  auto noBook = StartProxy(false, "", nullptr);
  EXPECT_EQ(Content(Ask(noBook, "http://new.i2p/?i2paddresshelper=AAAA", "http://new.i2p/")), expected);
  // Built by hand because StartProxy passes true for the support flag, which is false here.
  auto off = std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, "", false, false, Side(0));
  off->SetSources({&m_Names, nullptr});
  off->SetAddressBook(&m_Book);
  off->Start();
  // Puts it among the services that TearDown stops, as StartProxy would have done.
  m_Services.push_back(off);
  EXPECT_EQ(Content(Ask(off, "http://new.i2p/?i2paddresshelper=AAAA", "http://new.i2p/")), expected);
  EXPECT_EQ(m_Book.FindAddress("new.i2p"), nullptr);
  // The capture spans both proxies, so this line shows that at least one of them logged the
  // refusal.
  EXPECT_TRUE(log.Contains("warn - HTTPProxy: Addresshelper request rejected"));
}

// A malformed helper is an ordinary request: here for a name nobody knows.
TEST_F(HTTPAddressHelperTest, AMalformedHelperGoesOnAsAnOrdinaryRequest) {
  // The ! fails the alphabet check, so no confirmation page comes up and the request goes on to
  // name lookup. Only site.i2p is in the names table, hence the page for an unknown host.
  auto proxy = StartProxy(false, "", &m_Book);
  EXPECT_NE(Content(Ask(proxy, "http://new.i2p/?i2paddresshelper=AB!")).find("Host not found"), std::string::npos);
}

}  // namespace
