// Names resolved from several threads while hosts lists are imported, as
// proxies resolve while a subscription download runs; lookups asked from
// several threads while their answers arrive on the shared destination's
// thread; a download on its own thread while names resolve and the book
// stops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "AddressBookTestAccess.h"
#include "AddressBookTestHelpers.h"
#include "BookLinkTestHelpers.h"
#include "client/AddressBook.h"
#include "common/Wait.h"
#include "destination/Destination.h"

using namespace std::chrono_literals;

// One thread swaps the identities of sixteen names again and again while three others resolve and
// insert. Whatever the timing, a reader may see the old or the new identity of a name, but never
// that of another name or a mix.
TEST(AddressBookConcurrency, LookupsDuringAnImport) {
  booktest::DataFolder dir("book-threads");
  constexpr int kNames = 16;
  constexpr int kRounds = 12;
  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> ids[2];
  std::string lists[2];
  for (int v = 0; v < 2; v++) {
    for (int i = 0; i < kNames; i++) {
      ids[v].push_back(booktest::MakeIdentity());
      lists[v] += "host" + std::to_string(i) + ".i2p=" + ids[v].back()->ToBase64() + "\n";
    }
  }
  i2p::client::AddressBook book;
  book.Start();

  std::atomic<bool> done{false};
  std::thread importer([&] {
    // every round replaces every name with the other identity
    for (int r = 0; r < kRounds; r++) {
      // Even rounds import the first list and odd rounds the second, so each round after the first
      // changes every name.
      std::istringstream in(lists[r % 2]);
      EXPECT_TRUE(book.LoadHostsFromStream(in, true));
    }
    done = true;
  });
  std::atomic<int> resolved{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      // Runs until the import is over and for at least 50 turns, so a reader that starts late
      // still does some work.
      for (int n = 0; !done || n < 50; n++) {
        std::string name = "host" + std::to_string((n + t) % kNames) + ".i2p";
        auto a = book.GetAddress(name);
        // Null is allowed here, since a reader can ask before the first round has added the name.
        if (a) {
          resolved++;
          EXPECT_TRUE(a->IsIdentHash());
          // an entry stays what it was when it was handed out
          const auto& hash = a->identHash;
          bool known = hash == ids[0][(n + t) % kNames]->GetIdentHash() ||
                       hash == ids[1][(n + t) % kNames]->GetIdentHash();
          EXPECT_TRUE(known) << name;
        }
        book.RecordExists(name, ids[0][0]->ToBase64());
        book.GetFullAddress(name);
        // Writers compete as well: each reader adds a name of its own, which changes the map
        // beside the import without touching the host names checked at the end.
        book.InsertAddress("reader" + std::to_string(t) + ".i2p", ids[1][t]->ToBase64());
        book.InsertFullAddress(ids[t % 2][n % kNames]);
      }
    });
  }
  importer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(resolved.load(), 0);
  for (int i = 0; i < kNames; i++) {
    auto a = book.FindAddress("host" + std::to_string(i) + ".i2p");
    ASSERT_TRUE(a);
    // The last round is 11, and 11 % 2 is 1, so every name has to end with its identity from the
    // second list.
    EXPECT_EQ(a->identHash, ids[(kRounds - 1) % 2][i]->GetIdentHash());
  }
  book.Stop();
}

// One book plays both sides: it asks through Side(0), and its finder returns Side(1) for the hash
// that web.i2p has in the index.
TEST(AddressBookConcurrency, LookupsFromSeveralThreadsWhileAnswersArrive) {
  booktest::LinkedDestinations link;
  booktest::DataFolder dir("book-lookup-threads",
                           {"--addressbook.subscriptions=", "--addressbook.defaulturl="});
  constexpr int kNames = 8;
  std::vector<i2p::data::IdentHash> ids;
  std::string local;
  for (int i = 0; i < kNames; i++) {
    ids.push_back(booktest::MakeIdentity()->GetIdentHash());
    // These names go only into local.csv and not into the index, so the askers have to learn them
    // through lookups.
    local += "sub" + std::to_string(i) + ".web.i2p," + ids.back().ToBase32() + "\n";
  }
  std::filesystem::create_directories(dir.File("addressbook"));
  booktest::WriteText(dir.File("addressbook/addresses.csv"), "web.i2p," + link.Side(1)->GetIdentHash().ToBase32() + "\n");
  booktest::WriteText(dir.File("addressbook/local.csv"), local);
  i2p::client::AddressBook book;
  book.SetSharedDestinationSource([&] { return link.Side(0); });
  book.SetLocalDestinationFinder(
      [&](const i2p::data::IdentHash& h) { return h == link.Side(1)->GetIdentHash() ? link.Side(1) : nullptr; });
  book.Start();
  book.StartResolvers();

  auto allResolved = [&] {
    for (int i = 0; i < kNames; i++)
      if (!book.FindAddress("sub" + std::to_string(i) + ".web.i2p")) return false;
    return true;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; t++) {
    askers.emplace_back([&, t] {
      for (int n = 0; !stop; n++) {
        std::string name = "sub" + std::to_string((n + t) % kNames) + ".web.i2p";
        // Null until the answer for this name has arrived; from then on the hash has to be the one
        // listed for it.
        if (auto a = book.GetAddress(name)) EXPECT_EQ(a->identHash, ids[(n + t) % kNames]);
        // Not listed in local.csv, so it stays unresolved and keeps new questions coming until the
        // stop.
        book.GetAddress("unknown" + std::to_string(t) + ".web.i2p");
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  EXPECT_TRUE(testutil::WaitUntil(allResolved, 60s));
  // the book stops while questions still go out and answers come in
  book.Stop();
  // Set only after Stop has returned, so the askers also call GetAddress on a book that is
  // stopping or already stopped.
  stop = true;
  for (auto& a : askers) a.join();
  // Checked after the joins, when no asker can add another: the stop must drop open lookups, and
  // late calls must not leave new ones behind.
  EXPECT_EQ(i2p::client::AddressBookTestAccess::NumPendingLookups(book), 0u);
}

TEST(AddressBookConcurrency, ADownloadOnItsThreadWhileNamesResolveAndTheBookStops) {
  booktest::LinkedDestinations link;
  std::string url = "http://" + link.Side(1)->GetIdentHash().ToBase32() + ".b32.i2p/hosts.txt";
  booktest::DataFolder dir("book-download-threads",
                           {"--addressbook.subscriptions=" + url, "--addressbook.defaulturl=" + url});
  booktest::TestHttpServer server;
  // Runs on the link's thread, and Wait holds the test until it is done, so the server is in place
  // before the first download begins.
  link.Thread().Wait([&] { server.Serve(*link.Side(1)); });
  constexpr int kNames = 16;
  std::string list;
  for (int i = 0; i < kNames; i++)
    list += "host" + std::to_string(i) + ".i2p=" + booktest::MakeIdentity()->ToBase64() + "\n";
  server.SetResponse(booktest::Response("200 OK", {"ETag: \"1\""}, list));
  i2p::client::AddressBook book;
  book.SetSharedDestinationSource([&] { return link.Side(0); });
  book.Start();

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&, t] {
      for (int n = 0; !stop; n++) {
        book.GetAddress("host" + std::to_string((n + t) % kNames) + ".i2p");
        book.IsLoaded();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Starts the download now, so the test need not wait for the timer's own delay.
  link.Thread().Wait([&] { i2p::client::AddressBookTestAccess::FireSubscriptionTimer(book); });
  // Waits for the end of the download as well as for the names, so that the next firing begins a
  // second download and does not meet the first.
  EXPECT_TRUE(testutil::WaitUntil([&] { return book.IsLoaded() && !i2p::client::AddressBookTestAccess::IsDownloading(book); }, 60s));
  // a second download that the server keeps waiting, ended by the stop
  server.SetResponse("", false);
  link.Thread().Wait([&] { i2p::client::AddressBookTestAccess::FireSubscriptionTimer(book); });
  // The second request shows that the download has reached the server and is waiting for its
  // answer, so Stop has to end one in progress.
  EXPECT_TRUE(testutil::WaitUntil([&] { return server.Requests().size() == 2; }, 30s));
  book.Stop();
  stop = true;
  for (auto& r : readers) r.join();
  // Stopping in the middle of the second download must not take away the names that the first one
  // brought.
  EXPECT_TRUE(book.FindAddress("host0.i2p"));
}
