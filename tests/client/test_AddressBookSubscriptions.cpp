// Subscriptions fetched over a stream of the book's shared destination from
// a test HTTP server behind the other side of an in-process link, and the
// schedule of their checks.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "AddressBookTestAccess.h"
#include "AddressBookTestHelpers.h"
#include "BookLinkTestHelpers.h"
#include "base/Gzip.h"
#include "client/AddressBook.h"
#include "client/AddressBookSubscription.h"
#include "client/AddressBookTimer.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "destination/Destination.h"
#include "destination/Stream.h"

namespace {

using i2p::client::AddressBook;
using i2p::client::AddressBookSubscription;
using i2p::client::AddressBookTestAccess;
using namespace std::chrono_literals;
using booktest::Response;
using booktest::TestHttpServer;

// Packs a list for a response body. The buffer is larger than the text because data that does not
// compress grows a little: 1000 bytes of text get 2034 bytes of room. Only the bytes used are
// returned.
std::string Gzip(const std::string& text) {
  i2p::data::GzipDeflator deflator;
  std::vector<uint8_t> out(text.size() + text.size() / 100 + 1024);
  size_t len = deflator.Deflate(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(), out.size());
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// What the book logged, for a failure's message.
std::string BookLines(testutil::LogCapture& log) {
  std::string lines;
  for (const auto& l : log.Lines())
    if (l.find("Addressbook") != std::string::npos) lines += l + "\n";
  return lines;
}

// The header lines of a request, without the request line.
std::vector<std::string> HeaderLines(const std::string& request) {
  std::vector<std::string> lines;
  // Steps over the end of the request line, so the request must have one.
  size_t pos = request.find("\r\n") + 2;
  // Stops at the empty line that ends the headers, where the next line end is found at pos itself.
  // Nothing after it is taken for a header.
  for (size_t end; (end = request.find("\r\n", pos)) != std::string::npos && end > pos; pos = end + 2)
    lines.push_back(request.substr(pos, end - pos));
  return lines;
}

// The book uses side 0 of the link as its shared destination and fetches from an HTTP server on
// side 1. A test sets the server's next answer, then either calls a subscription directly or fires
// the book's timer, and looks at the addresses, the requests and the time of the next check.
class SubscriptionTest : public booktest::BookLinkTest {
 protected:
  void SetUp() override {
    BookLinkTest::SetUp();
    // A .b32.i2p name carries the hash itself, so a book without any entry can still reach the
    // server.
    m_Host = Server()->GetIdentHash().ToBase32() + ".b32.i2p";
    m_Url = "http://" + m_Host + "/hosts.txt";
    // The default list and the subscription are the same URL, so both kinds of download end up at
    // the test server.
    MakeBook("book-subscriptions", {"--addressbook.subscriptions=" + m_Url, "--addressbook.defaulturl=" + m_Url});
    m_Link->Thread().Wait([this] { m_Server.Serve(*Server()); });
    for (int i = 0; i < 3; i++) m_Ids.push_back(booktest::MakeIdentity());
  }
  std::shared_ptr<i2p::client::ClientDestination> Server() { return m_Link->Side(1); }
  // One line of a hosts list, with the whole identity in base64. Its hash is what the book is then
  // expected to know.
  std::string Line(int i, const std::string& name) { return name + "=" + m_Ids[i]->ToBase64() + "\n"; }
  std::string HashOf(const std::string& name) {
    auto a = m_Book->FindAddress(name);
    return a && a->IsIdentHash() ? a->identHash.ToBase32() : "";
  }
  // Minutes from now to the subscription timer's next run, once it is set.
  double MinutesToNextCheck() {
    // Gives -1 if there is no timer or it was never set, which no expected waiting time can match.
    auto timer = AddressBookTestAccess::SubscriptionTimer(*m_Book);
    if (!timer) return -1;
    // the timer is set on the destination's thread
    m_Link->Thread().Wait([] {});
    auto due = timer->GetExpiry();
    // A default time point means that no expiry was ever set.
    if (due == std::chrono::steady_clock::time_point()) return -1;
    return std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count() / 60;
  }

  std::string m_Host, m_Url;
  TestHttpServer m_Server;
  std::vector<std::shared_ptr<const i2p::data::IdentityEx> > m_Ids;
};

// One subscription object makes three requests in a row; what it learns from the first answer
// shapes the second request.
TEST_F(SubscriptionTest, ConditionalRequestsAndWhatTheAnswersDo) {
  m_Book->Start();
  // Not one of the book's own subscriptions, so the test decides when it asks. MakeRequest()
  // returns when the answer has been dealt with.
  AddressBookSubscription sub(*m_Book, m_Url);
  testutil::LogCapture log;
  m_Server.SetResponse(Response("200 OK", {"ETag: \"v1\"", "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT"},
                                Line(0, "a.i2p") + Line(1, "b.i2p")));
  ASSERT_TRUE(sub.MakeRequest());
  EXPECT_EQ(HashOf("a.i2p"), m_Ids[0]->GetIdentHash().ToBase32());
  EXPECT_EQ(HashOf("b.i2p"), m_Ids[1]->GetIdentHash().ToBase32());
  EXPECT_EQ(sub.GetEtag(), "\"v1\"");
  EXPECT_EQ(sub.GetLastModified(), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_TRUE(log.Contains("info - Addressbook: Got update from " + m_Host));
  auto requests = m_Server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /hosts.txt HTTP/1.1");
  // The whole list in order. It has no conditional headers yet, because nothing has been fetched.
  EXPECT_EQ(HeaderLines(requests[0]),
            (std::vector<std::string>{"Host: " + m_Host, "User-Agent: Wget/1.11.4", "Accept-Encoding: gzip",
                                      "X-Accept-Encoding: x-i2p-gzip;q=1.0, identity;q=0.5, deflate;q=0, gzip;q=0, *;q=0",
                                      "Connection: close"}));

  // the next request is conditional, and 304 is no success
  m_Server.SetResponse(Response("304 Not Modified", {}, ""));
  // False means that no new list was taken, though nothing went wrong; only the log level sets
  // this apart from a real failure such as the 404 below.
  EXPECT_FALSE(sub.MakeRequest());
  EXPECT_TRUE(log.Contains("info - Addressbook: No updates from " + m_Host + ", code 304"));
  requests = m_Server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto lines = HeaderLines(requests[1]);
  // The five headers of the first request and two conditional ones, which stand before
  // "Connection: close".
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "If-None-Match: \"v1\"");
  EXPECT_EQ(lines[5], "If-Modified-Since: Tue, 15 Dec 2026 10:00:00 GMT");

  m_Server.SetResponse(Response("404 Not Found", {}, "gone"));
  EXPECT_FALSE(sub.MakeRequest());
  EXPECT_TRUE(log.Contains("warn - Addressbook: Response code 404 from " + m_Host));
}

// Two books use the same data folder one after the other, so whatever the second one knows can
// only come from files.
TEST_F(SubscriptionTest, ValidatorsOutliveARestartThroughTheEtagsFolder) {
  m_Book->Start();
  m_Server.SetResponse(Response("200 OK", {"ETag: \"v7\""}, Line(0, "a.i2p")));
  auto sub = std::make_shared<AddressBookSubscription>(*m_Book, m_Url);
  // the download as the schedule runs it: on a thread of its own, then DownloadComplete
  std::thread([&] { sub->CheckUpdates(); }).join();
  m_Book->Stop();

  AddressBook again;
  // The second book has to be given the link's destination itself; the fixture did this only for
  // m_Book.
  again.SetSharedDestinationSource([this] { return m_Link->Side(0); });
  again.Start();
  AddressBookSubscription fresh(again, m_Url);
  m_Server.SetResponse(Response("304 Not Modified", {}, ""));
  EXPECT_FALSE(fresh.MakeRequest());
  auto requests = m_Server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto lines = HeaderLines(requests[1]);
  // The tag sent here was never given to this subscription object, so it must have been read from
  // the etags folder.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "If-None-Match: \"v7\""), lines.end());
  again.Stop();
}

// Each case serves one answer and checks the result, the log line and the ETag kept. A list that
// was cut off or refused must leave the next request unconditional, or a 304 could hide the
// missing part.
TEST_F(SubscriptionTest, BodiesThatDoNotCountAsUpdates) {
  m_Book->Start();
  std::string list = Line(0, "a.i2p") + Line(1, "b.i2p");
  // One character over the limit once unpacked, but tiny when compressed, so the limit has to be
  // applied to the unpacked size as well.
  std::string bigList(i2p::client::MAX_SUBSCRIPTION_SIZE + 1, '#');  // comment lines, gunzipped past the limit
  // A line end at every 4096th character. With a limit of 32 MiB the last one falls on index
  // 33554432, the final character, so the list ends with a whole line and is refused for its size
  // alone.
  for (size_t i = 4096; i < bigList.size(); i += 4096) bigList[i] = '\n';
  struct Case {
    const char* what;
    std::string response;
    bool success;
    std::string log;
  } cases[] = {
      {"x-i2p-gzip", Response("200 OK", {"Content-Encoding: x-i2p-gzip"}, Gzip(list)), true, ""},
      {"gzip", Response("200 OK", {"Content-Encoding: gzip", "ETag: \"z\""}, Gzip(list)), true, ""},
      {"no encoding", Response("200 OK", {}, list), true, ""},
      {"broken gzip", Response("200 OK", {"Content-Encoding: gzip"}, "not gzip at all"), false,
       "error - Addressbook: Can't gunzip http response"},
      {"gunzipped past 32 MiB", Response("200 OK", {"Content-Encoding: x-i2p-gzip"}, Gzip(bigList)), false,
       "error - Addressbook: Can't gunzip http response"},
      {"last line cut off", Response("200 OK", {"ETag: \"cut\""}, list + "c.i2p=" + m_Ids[2]->ToBase64().substr(0, 40)),
       false, "warn - Addressbook: Hosts list from " + m_Host + " ends inside a line; it is fetched again"},
      {"body shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size() + 100) + "\r\n\r\n" + list, false,
       "error - Addressbook: Receive HTTP response exception: "},
      {"body longer than 32 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n" + list, false,
       "error - Addressbook: Receive HTTP response exception: body limit exceeded"},
      {"body of 100 TB", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000000\r\n\r\n" + list, false,
       "error - Addressbook: Receive HTTP response exception: body limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so the tag taken in the gzip case cannot show up in a later one.
    AddressBookSubscription sub(*m_Book, m_Url);
    m_Server.SetResponse(c.response);
    testutil::LogCapture log;
    EXPECT_EQ(sub.MakeRequest(), c.success);
    // An empty text means that the case expects no particular log line.
    if (!c.log.empty()) EXPECT_TRUE(log.Contains(c.log)) << BookLines(log);
    if (c.success) {
      EXPECT_EQ(HashOf("b.i2p"), m_Ids[1]->GetIdentHash().ToBase32());
    } else {
      // a list taken in part leaves no validator behind for the next request
      EXPECT_EQ(sub.GetEtag(), "");
    }
  }
  // The only line for this name was the cut one, with 40 characters of its base64, and a part of
  // an identity must not be stored.
  EXPECT_TRUE(HashOf("c.i2p").empty());
}

// Both requests fail before a stream is opened: 99999 is above the highest port, 65535, and
// nowhere.i2p is not in the book.
TEST_F(SubscriptionTest, RequestsThatNeverLeave) {
  m_Book->Start();
  struct Case {
    std::string url;
    std::string log;
  } cases[] = {
      {"http://" + m_Host + ":99999/hosts.txt", "error - Addressbook: Failed to parse url: http://" + m_Host + ":99999/hosts.txt"},
      {"http://nowhere.i2p/hosts.txt", "error - Addressbook: Can't resolve nowhere.i2p"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    AddressBookSubscription sub(*m_Book, c.url);
    EXPECT_FALSE(sub.MakeRequest());
    EXPECT_TRUE(log.Contains(c.log)) << c.url;
  }
  EXPECT_TRUE(m_Server.Requests().empty());
}

// Takes the schedule from the start through the first download of the default list to the first
// regular check.
TEST_F(SubscriptionTest, AnEmptyBookFetchesTheDefaultListOnItsThread) {
  m_Book->Start();
  EXPECT_FALSE(m_Book->IsLoaded());
  // The first check is due three minutes after the start.
  EXPECT_NEAR(MinutesToNextCheck(), 3, 0.1);
  m_Server.SetResponse(Response("200 OK", {"ETag: \"d\"", "Last-Modified: Mon, 14 Dec 2026 08:00:00 GMT"},
                                Line(0, "a.i2p")));
  testutil::LogCapture log;
  // Runs the check at once instead of waiting for it, on the thread that the timer belongs to.
  m_Link->Thread().Wait([this] { AddressBookTestAccess::FireSubscriptionTimer(*m_Book); });
  EXPECT_TRUE(log.Contains("info - Addressbook: Trying to download it from default subscription."));
  // The download has a thread of its own, so firing the timer returns before it is done.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !AddressBookTestAccess::IsDownloading(*m_Book); }, 60s));
  EXPECT_TRUE(m_Book->IsLoaded());
  EXPECT_EQ(HashOf("a.i2p"), m_Ids[0]->GetIdentHash().ToBase32());
  // the first success of an empty book: five minutes to the next check
  EXPECT_NEAR(MinutesToNextCheck(), 5, 0.1);
  std::string etag, lastModified;
  // The validators are stored under the hash of the server's destination, not under the URL.
  EXPECT_TRUE(m_Book->GetEtag(Server()->GetIdentHash(), etag, lastModified));
  EXPECT_EQ(etag, "\"d\"");
  EXPECT_EQ(lastModified, "Mon, 14 Dec 2026 08:00:00 GMT");

  // loaded now: the next check asks the subscriptions, and a success waits 720 minutes
  m_Link->Thread().Wait([this] { AddressBookTestAccess::FireSubscriptionTimer(*m_Book); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return !AddressBookTestAccess::IsDownloading(*m_Book); }, 60s));
  // One request for the default list and one for the subscription.
  EXPECT_EQ(m_Server.Requests().size(), 2u);
  EXPECT_NEAR(MinutesToNextCheck(), 720, 0.1);
}

// The wait grows by five minutes with each failure in a row: 5, 10 and so on up to 50 after the
// tenth. The eleventh goes over to the 720 minutes used after a success.
TEST_F(SubscriptionTest, RetriesWaitLongerWithEveryFailure) {
  m_Book->Start();
  auto hash = Server()->GetIdentHash();
  for (int n = 1; n <= 11; n++) {
    // Reports the failure directly, so no download has to run eleven times.
    m_Book->DownloadComplete(false, hash, "", "");
    EXPECT_NEAR(MinutesToNextCheck(), n <= 10 ? 5 * n : 720, 0.1) << n;
  }
  EXPECT_FALSE(m_Book->IsLoaded());
  std::string etag, lastModified;
  // A failed download stores no validators, so the next request is not conditional.
  EXPECT_FALSE(m_Book->GetEtag(hash, etag, lastModified));
}

TEST_F(SubscriptionTest, ABusyDownloadOrAnUnreadyDestinationWaitsAMinute) {
  m_Book->Start();
  // the server keeps the first download waiting
  m_Server.SetResponse("", false);
  m_Link->Thread().Wait([this] { AddressBookTestAccess::FireSubscriptionTimer(*m_Book); });
  // Once the request has arrived the download is surely under way, so the next firing of the timer
  // meets a busy book.
  ASSERT_TRUE(testutil::WaitUntil([&] { return m_Server.Requests().size() == 1; }, 30s));
  m_Link->Thread().Wait([this] { AddressBookTestAccess::FireSubscriptionTimer(*m_Book); });
  // The second check starts no other download; it only tries again a minute later and leaves the
  // first one running.
  EXPECT_NEAR(MinutesToNextCheck(), 1, 0.1);
  EXPECT_TRUE(AddressBookTestAccess::IsDownloading(*m_Book));

  // stopping the book ends the waiting download
  testutil::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  m_Book->Stop();
  // The server never answers, so a quick return means that Stop() breaks off the download instead
  // of waiting for it to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(log.Contains("info - Addressbook: Subscriptions are downloading, abort"));
  EXPECT_TRUE(log.Contains("info - Addressbook: Subscriptions download complete"));
}

TEST_F(SubscriptionTest, AnUnreadySharedDestinationWaitsAMinute) {
  m_Book->Start();
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4, true);
  // This destination is made but not started, so it is not ready. The book takes its shared
  // destination from m_Shared and finds this one at the next check.
  m_Shared = std::make_shared<i2p::client::ClientDestination>(m_Link->Thread().Io(), keys, false);
  EXPECT_FALSE(m_Shared->IsReady());
  m_Link->Thread().Wait([this] { AddressBookTestAccess::FireSubscriptionTimer(*m_Book); });
  // Without a ready destination no download begins and the check is put off by a minute.
  EXPECT_FALSE(AddressBookTestAccess::IsDownloading(*m_Book));
  EXPECT_NEAR(MinutesToNextCheck(), 1, 0.1);
  EXPECT_TRUE(m_Server.Requests().empty());
}

// The timer and the port for lookup answers both hang on the shared destination, so a new one
// means that both have to move.
TEST_F(SubscriptionTest, ANewSharedDestinationTakesOverTheChecksAndTheLookups) {
  m_Book->Start();
  EXPECT_NEAR(MinutesToNextCheck(), 3, 0.1);
  auto old = m_Link->Side(0);
  ASSERT_TRUE(old->GetDatagramDestination());
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4, true);
  m_Shared = std::make_shared<i2p::client::ClientDestination>(m_Link->Thread().Io(), keys, false);
  // Comes after m_Shared is set, because the book fetches the new destination during this call.
  m_Book->SharedDestinationReplaced();
  auto timer = AddressBookTestAccess::SubscriptionTimer(*m_Book);
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->GetDestination(), m_Shared);
  // the check keeps its due time
  EXPECT_NEAR(MinutesToNextCheck(), 3, 0.1);
  // answers now come to port 54 of the new one
  EXPECT_TRUE(m_Shared->GetDatagramDestination());
  m_Book->Stop();
  // Stopped after the book, which uses it until then, and on the thread it runs on.
  m_Link->Thread().Wait([this] { m_Shared->Stop(); });
}

// First the option alone is used, then subscriptions.txt beside it; the number of subscriptions
// shows which source was taken.
TEST(SubscriptionList, SubscriptionsTxtWinsOverTheOption) {
  // The empty entries between the two commas and after the last one do not count, which leaves
  // two.
  booktest::DataFolder dir("book-sublist", {"--addressbook.subscriptions=http://a.i2p/h.txt,,http://b.i2p/h.txt,",
                                            "--addressbook.defaulturl="});
  {
    AddressBook book;
    book.Start();
    EXPECT_EQ(AddressBookTestAccess::NumSubscriptions(book), 2u);
    book.Stop();
  }
  // The comment and the empty line are skipped. One subscription and not three shows that the file
  // replaces the option instead of adding to it.
  booktest::WriteText(dir.File("subscriptions.txt"), "# mine\n\nhttp://c.i2p/h.txt\n");
  AddressBook book;
  testutil::LogCapture log;
  book.Start();
  EXPECT_EQ(AddressBookTestAccess::NumSubscriptions(book), 1u);
  EXPECT_TRUE(log.Contains("warn - Addressbook: subscriptions.txt usage is deprecated, use config file instead"));
  book.Stop();
}

}  // namespace
