// Names resolved from several threads while hosts lists are imported, as
// proxies resolve while a subscription download runs.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "AddressBookTestHelpers.h"
#include "client/AddressBook.h"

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
      std::istringstream in(lists[r % 2]);
      EXPECT_TRUE(book.LoadHostsFromStream(in, true));
    }
    done = true;
  });
  std::atomic<int> resolved{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      for (int n = 0; !done || n < 50; n++) {
        std::string name = "host" + std::to_string((n + t) % kNames) + ".i2p";
        auto a = book.GetAddress(name);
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
    EXPECT_EQ(a->identHash, ids[(kRounds - 1) % 2][i]->GetIdentHash());
  }
  book.Stop();
}
