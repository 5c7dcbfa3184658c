// The address book's files: identity files and their cache, the index, the
// hosts-list export and the subscriptions' ETags.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "AddressBookTestHelpers.h"
#include "client/AddressBook.h"
#include "common/LogCapture.h"
#include "data/Blinding.h"

namespace stdfs = std::filesystem;
using i2p::client::Address;
using i2p::client::AddressBookFilesystemStorage;
using i2p::client::AddressMap;

namespace {

// Identity files are spread over folders by the first character of the hash in base32: a hash that
// begins with "q" lies in addressbook/bq.
std::string IdentityFile(const booktest::DataFolder& dir, const i2p::data::IdentHash& hash) {
  std::string b32 = hash.ToBase32();
  return dir.File("addressbook/b" + b32.substr(0, 1) + "/" + b32 + ".b32");
}

std::shared_ptr<const Address> HashAddress(const std::shared_ptr<const i2p::data::IdentityEx>& id) {
  return std::make_shared<const Address>(id->GetIdentHash());
}

}  // namespace

// The same path gets no file, then two unusable ones, then a whole identity, and the same storage
// object is asked each time.
TEST(AddressBookStorage, IdentityFiles) {
  booktest::DataFolder dir("book-files");
  testutil::LogCapture log;
  AddressBookFilesystemStorage storage;
  ASSERT_TRUE(storage.Init());
  auto id = booktest::MakeIdentity();
  const std::string path = IdentityFile(dir, id->GetIdentHash());

  EXPECT_FALSE(storage.GetAddress(id->GetIdentHash()));
  EXPECT_TRUE(log.Contains("Addressbook: Requested, but not found: " + path));

  std::vector<uint8_t> bytes(id->GetFullLen());
  id->ToBuffer(bytes.data(), bytes.size());
  // One byte below the 387 that an identity takes at least.
  booktest::WriteText(path, std::string(bytes.begin(), bytes.begin() + 386));
  EXPECT_FALSE(storage.GetAddress(id->GetIdentHash()));
  EXPECT_TRUE(log.Contains("Addressbook: File " + path + " is too short: 386"));

  // 387 bytes of which the certificate claims more: no identity comes back
  std::vector<uint8_t> claims(bytes.begin(), bytes.begin() + 387);
  // Long enough to pass the length check, so this time the refusal has to come from parsing the
  // identity.
  booktest::WriteText(path, std::string(claims.begin(), claims.end()));
  EXPECT_FALSE(storage.GetAddress(id->GetIdentHash()));

  // The failed requests must not be remembered: as soon as the file is whole, the identity is
  // found.
  booktest::WriteText(path, std::string(bytes.begin(), bytes.end()));
  auto read = storage.GetAddress(id->GetIdentHash());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetIdentHash(), id->GetIdentHash());

  auto added = booktest::MakeIdentity();
  storage.AddAddress(added);
  // The file holds the bare identity with nothing around it.
  EXPECT_EQ(stdfs::file_size(IdentityFile(dir, added->GetIdentHash())), added->GetFullLen());
  storage.RemoveAddress(added->GetIdentHash());
  EXPECT_FALSE(stdfs::exists(IdentityFile(dir, added->GetIdentHash())));
  // AddAddress() also puts the identity into the cache, so this fails only if the removal cleared
  // the cache along with the file.
  EXPECT_FALSE(storage.GetAddress(added->GetIdentHash()));
}

// The clock is moved by hand, and with the file gone each successful GetAddress() must come from
// the cache.
TEST(AddressBookStorage, CacheDropsIdentitiesUnusedFor710Seconds) {
  booktest::DataFolder dir("book-cache");
  std::atomic<uint64_t> now{1000};
  AddressBookFilesystemStorage storage([&now] { return now.load(); });
  ASSERT_TRUE(storage.Init());
  auto id = booktest::MakeIdentity();
  storage.AddAddress(id);
  const std::string path = IdentityFile(dir, id->GetIdentHash());
  ASSERT_TRUE(stdfs::exists(path));
  stdfs::remove(path);  // from now on only the cache knows it

  // 700 s after the identity was added at 1000, so the cleanup keeps it. The request below then
  // counts as a use and starts the time anew.
  now = 1700;
  storage.CleanUpCache();
  ASSERT_TRUE(storage.GetAddress(id->GetIdentHash()));  // a use: 1700
  // At 2410 the identity has been unused for exactly 710 s, and only more than that drops it. The
  // request that follows is again a use.
  now = 1700 + 710;
  storage.CleanUpCache();
  EXPECT_TRUE(storage.GetAddress(id->GetIdentHash()));  // 710 s unused is not yet too long
  // 3121 is 711 s after the last use at 2410, one more than allowed.
  now = 2410 + 711;
  storage.CleanUpCache();
  EXPECT_FALSE(storage.GetAddress(id->GetIdentHash()));  // gone from the cache, and no file

  // the next request reads the file again and caches it
  std::vector<uint8_t> bytes(id->GetFullLen());
  id->ToBuffer(bytes.data(), bytes.size());
  booktest::WriteText(path, std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(storage.GetAddress(id->GetIdentHash()));
  stdfs::remove(path);
  // The file is gone again, so this can only be the copy that the request before it cached.
  EXPECT_TRUE(storage.GetAddress(id->GetIdentHash()));
}

// Identities live in memory alone here: adding and finding them works, but nothing is written to
// disk.
TEST(AddressBookStorage, WithoutPersistenceOnlyTheCache) {
  booktest::DataFolder dir("book-nopersist",
                           {"--persist.addressbook=false", "--addressbook.hostsfile=exported.txt"});
  testutil::LogCapture log;
  AddressBookFilesystemStorage storage;
  ASSERT_TRUE(storage.Init());
  auto id = booktest::MakeIdentity();
  storage.AddAddress(id);
  EXPECT_FALSE(stdfs::exists(IdentityFile(dir, id->GetIdentHash())));
  EXPECT_TRUE(storage.GetAddress(id->GetIdentHash()));
  EXPECT_FALSE(storage.GetAddress(booktest::MakeIdentity()->GetIdentHash()));
  EXPECT_TRUE(log.Contains("Addressbook: Persistence is disabled"));
  // the export is a part of persistence too
  AddressMap map{{"a.i2p", HashAddress(id)}};
  // The return value counts the valid addresses of the map, whether or not a file is written.
  EXPECT_EQ(storage.Save(map), 1);
  EXPECT_FALSE(stdfs::exists("exported.txt"));
}

// Follows one map through Save() and Load(), then reads an index written by hand.
TEST(AddressBookStorage, IndexAndExport) {
  booktest::DataFolder dir("book-index");
  const std::string exported = dir.File("exported.txt");
  booktest::SetOptions({"--addressbook.hostsfile=" + exported});
  testutil::LogCapture log;
  AddressBookFilesystemStorage storage;
  ASSERT_TRUE(storage.Init());
  AddressMap empty;
  // An empty map is not written at all, so no empty index comes into being.
  EXPECT_EQ(storage.Save(empty), 0);
  EXPECT_TRUE(log.Contains("Addressbook: Not saving empty addressbook"));
  EXPECT_FALSE(stdfs::exists(dir.File("addressbook/addresses.csv")));

  auto stored = booktest::MakeIdentity();
  auto unstored = booktest::MakeIdentity();
  // Only this identity is stored in full. The export needs whole identities, so it will hold one
  // line, while the index gets by with hashes and blinded keys.
  storage.AddAddress(stored);
  std::string b33 = i2p::data::BlindedPublicKey(stored).ToB33();
  AddressMap map{{"stored.i2p", HashAddress(stored)},
                 {"unstored.i2p", HashAddress(unstored)},
                 {"blinded.i2p", std::make_shared<const Address>(b33)},
                 {"invalid.i2p", std::make_shared<const Address>("short")}};
  // Three of four: the invalid address is logged and left out, and the others are still saved.
  EXPECT_EQ(storage.Save(map), 3);
  EXPECT_TRUE(log.Contains("Addressbook: Invalid address invalid.i2p"));
  // The lines are in order of name, not in the order the map was filled above.
  EXPECT_EQ(booktest::ReadText(dir.File("addressbook/addresses.csv")),
            "blinded.i2p," + b33 + "\nstored.i2p," + stored->GetIdentHash().ToBase32() + "\nunstored.i2p," +
                unstored->GetIdentHash().ToBase32() + "\n");
  EXPECT_EQ(booktest::ReadText(exported), "stored.i2p=" + stored->ToBase64() + "\n");

  // Load() replaces what the map held, so the entry put in beforehand must be gone.
  AddressMap loaded{{"left-over.i2p", HashAddress(stored)}};
  EXPECT_EQ(storage.Load(loaded), 3);
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_FALSE(loaded.count("left-over.i2p"));
  EXPECT_EQ(loaded["blinded.i2p"]->addressType, Address::eAddressBlindedPublicKey);
  EXPECT_EQ(loaded["stored.i2p"]->identHash, stored->GetIdentHash());

  // lines without a comma are skipped; the address is all text after the first comma
  booktest::WriteText(dir.File("addressbook/addresses.csv"),
                      "\nno-comma\nx.i2p," + stored->GetIdentHash().ToBase32() + "\ny.i2p,a,b\n");
  // Of four lines the empty one and the one without a comma are dropped. The line of y.i2p counts,
  // though its address "a,b" is not valid, so callers have to check IsValid().
  EXPECT_EQ(storage.Load(loaded), 2);
  EXPECT_TRUE(loaded["x.i2p"]->IsIdentHash());
  EXPECT_FALSE(loaded["y.i2p"]->IsValid());

  // A missing local.csv simply counts as no addresses.
  EXPECT_EQ(storage.LoadLocal(loaded), 0);  // no local.csv
  booktest::WriteText(dir.File("addressbook/local.csv"), "sub.x.i2p," + stored->GetIdentHash().ToBase32() + "\n");
  EXPECT_EQ(storage.LoadLocal(loaded), 1);
  EXPECT_TRUE(log.Contains("Addressbook: 1 local addresses loaded"));
}

TEST(AddressBookStorage, IndexThatCannotBeRead) {
  booktest::DataFolder dir("book-noindex");
  testutil::LogCapture log;
  AddressBookFilesystemStorage storage;
  ASSERT_TRUE(storage.Init());
  AddressMap map;
  // A missing index gives 0, the same as one without entries; the log tells the two apart.
  EXPECT_EQ(storage.Load(map), 0);
  EXPECT_TRUE(log.Contains("Addressbook: Can't open " + dir.File("addressbook/addresses.csv")));
}

// Each subscription host has a text file named by its hash, with the ETag on the first line and
// the modification date on the second.
TEST(AddressBookStorage, Etags) {
  booktest::DataFolder dir("book-etags");
  AddressBookFilesystemStorage storage;
  ASSERT_TRUE(storage.Init());
  i2p::data::IdentHash host;
  host.Randomize();
  const std::string path = dir.File("addressbook/etags/" + host.ToBase32() + ".txt");
  std::string etag = "old", modified = "old";
  EXPECT_FALSE(storage.GetEtag(host, etag, modified));

  storage.SaveEtag(host, "\"abc\"", "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(booktest::ReadText(path), "\"abc\"\nTue, 15 Nov 1994 08:12:31 GMT\n");
  ASSERT_TRUE(storage.GetEtag(host, etag, modified));
  // The quotes belong to the tag and must come back, since the value is sent as it is in
  // If-None-Match.
  EXPECT_EQ(etag, "\"abc\"");
  EXPECT_EQ(modified, "Tue, 15 Nov 1994 08:12:31 GMT");

  struct Case {
    std::string content;
    bool found;
    std::string etag, modified;
  } cases[] = {
      {"", false, "", ""},
      {"tag", false, "", ""},  // the first line has no line end
      {"tag\n", true, "tag", ""},
      {"\n\n", true, "", ""},
      {"tag\nmod", true, "tag", "mod"},
  };
  for (const auto& c : cases) {
    // Written past the storage object, so GetEtag() has to read the file each time. Found means
    // that the first line is complete, even if empty; the second may be cut off or missing.
    booktest::WriteText(path, c.content);
    // Marks both strings, so that a value left over from the case before cannot pass for a result.
    etag = modified = "untouched";
    EXPECT_EQ(storage.GetEtag(host, etag, modified), c.found) << c.content;
    if (c.found) {
      EXPECT_EQ(etag, c.etag) << c.content;
      EXPECT_EQ(modified, c.modified) << c.content;
    }
  }

  // Has no .txt file in it, but would be caught by a reset that removes every entry of the folder.
  stdfs::create_directory(dir.File("addressbook/etags/folder"));
  storage.ResetEtags();
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(stdfs::is_directory(dir.File("addressbook/etags/folder")));  // only files go
}
