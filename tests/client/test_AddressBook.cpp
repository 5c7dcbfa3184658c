// The address book's names: hosts lists, the index files at start, name
// resolution and the names the HTTP proxy adds.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "AddressBookTestHelpers.h"
#include "client/AddressBook.h"
#include "common/LogCapture.h"
#include "data/Blinding.h"

namespace stdfs = std::filesystem;
using i2p::client::Address;
using i2p::client::AddressBook;

namespace {

// Records the names the book would ask other routers for.
class LookupRecordingBook : public AddressBook {
 public:
  // Replaces the real lookup, so a test sees which names reach this step, in the order they were
  // asked, and nothing goes out on the network.
  void LookupAddress(const std::string& name) override {
    std::lock_guard<std::mutex> l(m_Mutex);
    lookups.push_back(name);
  }
  // Tests read this without the lock, so they must do it only when no other thread can still be
  // calling LookupAddress.
  std::vector<std::string> lookups;

 private:
  std::mutex m_Mutex;
};

std::string B64(const std::shared_ptr<const i2p::data::IdentityEx>& id) { return id->ToBase64(); }
std::string B32(const std::shared_ptr<const i2p::data::IdentityEx>& id) { return id->GetIdentHash().ToBase32(); }

// Returns what the import reports: false for a list that was cut off, even when some of its lines
// were taken. With update set, names already in the book may get a new identity.
bool Load(AddressBook& book, const std::string& text, bool update = false) {
  std::istringstream in(text);
  return book.LoadHostsFromStream(in, update);
}

// The hash a name resolves to in the book, or "" when it has none.
std::string HashOf(AddressBook& book, const std::string& name) {
  // A name that holds a blinded key also gives "", so an empty result alone does not prove that
  // the name is absent.
  auto a = book.FindAddress(name);
  return a && a->IsIdentHash() ? a->identHash.ToBase32() : "";
}

}  // namespace

TEST(Address, FromText) {
  auto id = booktest::MakeIdentity();
  std::string b32 = B32(id);
  // 52 characters of five bits carry 260 bits, enough for the 256 of a hash. 51 characters carry
  // 255 and 8 carry 40, which is why the cut texts below are invalid.
  ASSERT_EQ(b32.size(), 52u);
  std::string b33 = i2p::data::BlindedPublicKey(id).ToB33();
  ASSERT_GT(b33.size(), 52u);

  struct Case {
    std::string text;
    Address::AddressType type;
  } cases[] = {
      {b32, Address::eAddressIndentHash},
      // 51 characters fill only 31 bytes of the hash
      {b32.substr(0, 51), Address::eAddressInvalid},
      {b32.substr(0, 8), Address::eAddressInvalid},
      {"", Address::eAddressInvalid},
      {"A" + b32.substr(1), Address::eAddressInvalid},  // upper case is not base32 here
      {b33, Address::eAddressBlindedPublicKey},
      {b32 + "a", Address::eAddressInvalid},  // 53 characters: no b33 key
  };
  for (const auto& c : cases) {
    // The type, IsValid and ToBase32 have to agree: a valid text comes back unchanged from
    // ToBase32, for a hash as for a blinded key, and an invalid one comes back as "".
    Address a(c.text);
    EXPECT_EQ(a.addressType, c.type) << c.text;
    EXPECT_EQ(a.IsValid(), c.type != Address::eAddressInvalid) << c.text;
    EXPECT_EQ(a.ToBase32(), a.IsValid() ? c.text : "") << c.text;
  }
  EXPECT_EQ(Address(b32).identHash, id->GetIdentHash());
  Address fromHash(id->GetIdentHash());
  EXPECT_TRUE(fromHash.IsIdentHash());
  EXPECT_EQ(fromHash.ToBase32(), b32);
  EXPECT_EQ(AddressBook::ToAddress(id), b32 + ".b32.i2p");
  EXPECT_EQ(i2p::client::GetB32Address(id->GetIdentHash()), b32 + ".b32.i2p");
  // 32 zero bytes: every five bits are "a"
  i2p::data::IdentHash zero;
  zero.Fill(0);
  EXPECT_EQ(i2p::client::GetB32Address(zero), std::string(52, 'a') + ".b32.i2p");
}

TEST(AddressBookHosts, LinesOfAHostsList) {
  auto a = booktest::MakeIdentity();
  const std::string A = B64(a);
  const std::string hashA = B32(a);
  // complete is the return value of the import and loaded is IsLoaded afterwards. They differ: a
  // list of refused names is complete but loads nothing, while a list cut in its last line is
  // neither, though the names before the cut are kept. An empty logged means that the log is not
  // checked.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::string>> names;  // name -> hash, "" for absent
    bool complete;
    bool loaded;
    std::string logged;
  } cases[] = {
      {"plain", "a.i2p=" + A + "\n", {{"a.i2p", hashA}}, true, true, "Addressbook: 1 addresses processed"},
      {"comment tail", "a.i2p=" + A + "#!date=1700000000#sig=x\n", {{"a.i2p", hashA}}, true, true, ""},
      {"comment and empty lines", "# list\n\n#x.i2p=" + A + "\na.i2p=" + A + "\n",
       {{"a.i2p", hashA}, {"#x.i2p", ""}}, true, true, ""},
      {".priv name", "a.priv=" + A + "\n", {{"a.priv", hashA}}, true, true, ""},
      {"b32 name", "x.b32.i2p=" + A + "\n", {{"x.b32.i2p", ""}}, true, false,
       "Addressbook: Skipped adding of b32 address: x.b32.i2p"},
      {"no .i2p", "example.com=" + A + "\n", {{"example.com", ""}}, true, false,
       "Addressbook: Malformed domain: example.com"},
      {"bad identity", "a.i2p=AAAA\nb.i2p=" + A + "\n", {{"a.i2p", ""}, {"b.i2p", hashA}}, true, true,
       "Addressbook: Malformed address AAAA for a.i2p"},
      {"line without =", "junk\na.i2p=" + A + "\n", {{"a.i2p", hashA}}, true, true, ""},
      {"last line without line end", "a.i2p=" + A, {{"a.i2p", hashA}}, true, true, ""},
      {"cut in a name", "a.i2p=" + A + "\nb.i2", {{"a.i2p", hashA}}, false, false, ""},
      {"cut in an identity", "a.i2p=" + A + "\nb.i2p=" + A.substr(0, 100), {{"a.i2p", hashA}, {"b.i2p", ""}},
       false, false, "Addressbook: Malformed address " + A.substr(0, 100) + " for b.i2p"},
      // names that would split or add lines in addresses.csv
      {"comma", "a,b.i2p=" + A + "\n", {{"a,b.i2p", ""}}, true, false, "Addressbook: Malformed domain: a,b.i2p"},
      {"space", "a b.i2p=" + A + "\n", {{"a b.i2p", ""}}, true, false, "Addressbook: Malformed domain: a b.i2p"},
      {"tab", "a\tb.i2p=" + A + "\n", {{"a\tb.i2p", ""}}, true, false, "Addressbook: Malformed domain: a\tb.i2p"},
      {"carriage return", "a\rb.i2p=" + A + "\n", {{"a\rb.i2p", ""}}, true, false, "Addressbook: Malformed domain: "},
      {"control", std::string("a\x01" "b.i2p=") + A + "\n", {{"a\x01" "b.i2p", ""}}, true, false,
       "Addressbook: Malformed domain: "},
      {"delete", std::string("a\x7f" "b.i2p=") + A + "\n", {{"a\x7f" "b.i2p", ""}}, true, false,
       "Addressbook: Malformed domain: "},
  };
  for (const auto& c : cases) {
    // The capture and the book are new for each case, so neither names nor messages of an earlier
    // line can satisfy a later check. The book is never started, so the import works without
    // storage.
    testutil::LogCapture log;
    AddressBook book;
    EXPECT_EQ(Load(book, c.text), c.complete) << c.what;
    EXPECT_EQ(book.IsLoaded(), c.loaded) << c.what;
    for (const auto& [name, hash] : c.names) EXPECT_EQ(HashOf(book, name), hash) << c.what << ": " << name;
    if (!c.logged.empty()) EXPECT_TRUE(log.Contains(c.logged)) << c.what;
  }
}

// Follows one name through three imports with update set: a first identity, a DSA one that must be
// ignored, and a second that must replace the first in memory, in the identity files and in the
// index.
TEST(AddressBookHosts, UpdatesReplaceOnlyWithAKeyCertificate) {
  booktest::DataFolder dir("book-update");
  auto first = booktest::MakeIdentity();
  auto dsa = booktest::MakeIdentity(0);
  auto second = booktest::MakeIdentity();
  // Guards the premise of the test: were this identity of another signing type, the refusal
  // checked below would prove nothing.
  ASSERT_EQ(dsa->GetSigningKeyType(), 0);
  testutil::LogCapture log;
  AddressBook book;
  book.Start();
  // An identity file lies in a folder named "b" plus the first character of its hash. A hash that
  // begins with "q" is stored under addressbook/bq.
  const std::string fileOf1 = dir.File("addressbook/b" + B32(first).substr(0, 1) + "/" + B32(first) + ".b32");
  const std::string fileOf2 = dir.File("addressbook/b" + B32(second).substr(0, 1) + "/" + B32(second) + ".b32");

  EXPECT_TRUE(Load(book, "a.i2p=" + B64(first) + "\n", true));
  EXPECT_TRUE(log.Contains("Addressbook: Added new host: a.i2p"));
  EXPECT_TRUE(stdfs::exists(fileOf1));

  // A DSA identity (signing type 0) never takes over a name.
  EXPECT_TRUE(Load(book, "a.i2p=" + B64(dsa) + "\n", true));
  // The import still returns true, since a refused replacement does not make the list incomplete.
  // Only the kept hash and the missing log line show the refusal.
  EXPECT_EQ(HashOf(book, "a.i2p"), B32(first));
  EXPECT_FALSE(log.Contains("Addressbook: Updated host: a.i2p"));

  // Keeps the entry alive across the update. The book has to put a new entry in its place and not
  // change this one, because other threads may be reading it.
  auto held = book.FindAddress("a.i2p");
  EXPECT_TRUE(Load(book, "a.i2p=" + B64(second) + "\n", true));
  EXPECT_EQ(HashOf(book, "a.i2p"), B32(second));
  EXPECT_TRUE(log.Contains("Addressbook: Updated host: a.i2p"));
  // the old entry a reader holds is left as it was
  EXPECT_EQ(held->identHash, first->GetIdentHash());
  // The replacement writes the new identity's file and removes the old one, so the folders do not
  // collect identities that no name uses.
  EXPECT_TRUE(stdfs::exists(fileOf2));
  EXPECT_FALSE(stdfs::exists(fileOf1));
  // Read before Stop, so the import itself has to write the index. A crash after the update would
  // then not bring the old hash back.
  EXPECT_EQ(booktest::ReadText(dir.File("addressbook/addresses.csv")), "a.i2p," + B32(second) + "\n");

  // A name that holds a blinded key is not replaced by a hosts line.
  std::string b33 = i2p::data::BlindedPublicKey(first).ToB33();
  book.InsertAddress("c.i2p", b33 + ".b32.i2p");
  EXPECT_TRUE(Load(book, "c.i2p=" + B64(second) + "\n", true));
  auto c = book.FindAddress("c.i2p");
  ASSERT_TRUE(c);
  // The import returned true here as well, so the type of the entry is what shows that the line
  // was passed over.
  EXPECT_EQ(c->addressType, Address::eAddressBlindedPublicKey);
  book.Stop();
}

// Once the index has a line, hosts.txt is not read at start; otherwise an old list could bring
// back names or hashes that the index has since replaced.
TEST(AddressBookStart, HostsTxtOnlyWhileTheIndexIsMissingOrEmpty) {
  auto id = booktest::MakeIdentity();
  auto other = booktest::MakeIdentity();
  const std::string hosts = "from-hosts.i2p=" + B64(id) + "\n";
  const std::string indexLine = "indexed.i2p," + B32(other) + "\n";
  struct Case {
    const char* what;
    bool writeIndex;
    std::string index;
    bool writeHosts;
    bool imported;
    bool loaded;
    // Follows the state of the index and not the import: with neither file present nothing is
    // imported, yet the eTags are still reset.
    bool etagsReset;
  } cases[] = {
      {"no index", false, "", true, true, true, true},
      {"empty index", true, "", true, true, true, true},
      {"index of one line", true, indexLine, true, false, true, false},
      {"nothing at all", false, "", false, false, false, true},
  };
  for (const auto& c : cases) {
    booktest::DataFolder dir("book-start");
    stdfs::create_directories(dir.File("addressbook/etags"));
    // A stored eTag would let a server answer that nothing has changed, and a book without names
    // would then stay empty. So the file has to go when the index is missing or empty, and has to
    // stay when it is not.
    booktest::WriteText(dir.File("addressbook/etags/x.txt"), "etag\nlast\n");
    if (c.writeIndex) booktest::WriteText(dir.File("addressbook/addresses.csv"), c.index);
    if (c.writeHosts) booktest::WriteText(dir.File("hosts.txt"), hosts);
    testutil::LogCapture log;
    AddressBook book;
    book.Start();
    EXPECT_EQ(HashOf(book, "from-hosts.i2p"), c.imported ? B32(id) : "") << c.what;
    EXPECT_EQ(book.IsLoaded(), c.loaded) << c.what;
    EXPECT_EQ(log.Contains("Addressbook: Resetting eTags"), c.etagsReset) << c.what;
    EXPECT_EQ(stdfs::exists(dir.File("addressbook/etags/x.txt")), !c.etagsReset) << c.what;
    // The imported names are in the index as soon as Start returns, so the next start finds a
    // filled index and leaves hosts.txt alone.
    if (c.imported)
      EXPECT_EQ(booktest::ReadText(dir.File("addressbook/addresses.csv")), "from-hosts.i2p," + B32(id) + "\n")
          << c.what;
    if (c.index == indexLine) EXPECT_EQ(HashOf(book, "indexed.i2p"), B32(other)) << c.what;
    // all 32 identity folders exist after the start
    EXPECT_TRUE(stdfs::is_directory(dir.File("addressbook/ba"))) << c.what;
    // "a" and "7" are the first and last characters of the base32 alphabet, so these two folders
    // stand for the whole range.
    EXPECT_TRUE(stdfs::is_directory(dir.File("addressbook/b7"))) << c.what;
    book.Stop();
  }
}

TEST(AddressBookStart, IndexSurvivesARestartAndALaterHostsTxt) {
  booktest::DataFolder dir("book-restart");
  auto id = booktest::MakeIdentity();
  {
    AddressBook book;
    book.Start();
    // Inserted as base64, so the book gets the whole identity and can store it. The index line
    // keeps only the hash.
    book.InsertAddress("kept.i2p", B64(id));
    book.Stop();
  }
  EXPECT_EQ(booktest::ReadText(dir.File("addressbook/addresses.csv")), "kept.i2p," + B32(id) + "\n");
  // Written after the first book has left a filled index, so the second start must not import it.
  booktest::WriteText(dir.File("hosts.txt"), "new.i2p=" + B64(booktest::MakeIdentity()) + "\n");
  AddressBook book;
  book.Start();
  EXPECT_EQ(HashOf(book, "kept.i2p"), B32(id));
  EXPECT_EQ(HashOf(book, "new.i2p"), "");
  // This book was never given the identity itself and the index has only its hash, so a full
  // address here has to come from the identity file of the first run.
  auto full = book.GetFullAddress("kept.i2p");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->GetIdentHash(), id->GetIdentHash());
}

// Takes GetAddress through its forms in turn: a .b32.i2p name, a whole base64 identity, a name in
// the book, and an unknown name. Only the last may ask other routers.
TEST(AddressBookResolve, FormsOfAName) {
  booktest::DataFolder dir("book-resolve");
  auto id = booktest::MakeIdentity();
  auto known = booktest::MakeIdentity();
  LookupRecordingBook book;
  book.Start();
  book.InsertAddress("known.i2p", B64(known));

  auto a = book.GetAddress(B32(id) + ".b32.i2p");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsIdentHash());
  EXPECT_EQ(a->identHash, id->GetIdentHash());
  EXPECT_FALSE(book.FindAddress(B32(id) + ".b32.i2p"));  // not taken from, nor put into, the map

  // One character short of a hash, so it is refused and not padded.
  EXPECT_FALSE(book.GetAddress(B32(id).substr(0, 51) + ".b32.i2p"));
  EXPECT_FALSE(book.GetAddress("zzzz.b32.i2p"));

  auto b = book.GetAddress(B64(id));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->identHash, id->GetIdentHash());
  EXPECT_FALSE(book.GetAddress("not-an-identity"));

  auto k = book.GetAddress("known.i2p");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->identHash, known->GetIdentHash());
  // Covers the failed calls above too: neither a malformed b32 name nor a text that is no identity
  // may cause a question to the network.
  EXPECT_TRUE(book.lookups.empty());

  // The call returns null at once and does not wait for an answer; it only hands the name to
  // LookupAddress. A .priv name is treated in the same way.
  EXPECT_FALSE(book.GetAddress("unknown.i2p"));
  EXPECT_FALSE(book.GetAddress("sub.unknown.priv"));
  EXPECT_EQ(book.lookups, (std::vector<std::string>{"unknown.i2p", "sub.unknown.priv"}));
  book.Stop();
}

TEST(AddressBookResolve, DisabledBookResolvesOnlyB32AndBase64) {
  // The hosts.txt below is valid and there is no index, so an enabled book would import it. That
  // a.i2p is still unknown at the end is due to the option alone.
  booktest::DataFolder dir("book-disabled", {"--addressbook.enabled=false"});
  booktest::WriteText(dir.File("hosts.txt"), "a.i2p=" + B64(booktest::MakeIdentity()) + "\n");
  auto id = booktest::MakeIdentity();
  LookupRecordingBook book;
  book.Start();
  EXPECT_FALSE(book.IsEnabled());
  EXPECT_FALSE(stdfs::exists(dir.File("addressbook")));  // no storage
  // These two forms carry the hash or the identity in the text itself, so they need neither the
  // map nor the storage.
  EXPECT_TRUE(book.GetAddress(B32(id) + ".b32.i2p"));
  EXPECT_TRUE(book.GetAddress(B64(id)));
  book.InsertAddress("inserted.i2p", B64(id));
  EXPECT_FALSE(book.GetAddress("inserted.i2p"));
  EXPECT_FALSE(book.GetAddress("a.i2p"));
  // Two plain names failed to resolve just before, so a disabled book must not ask other routers
  // either.
  EXPECT_TRUE(book.lookups.empty());
  book.Stop();
  EXPECT_FALSE(stdfs::exists(dir.File("addressbook/addresses.csv")));
}

TEST(AddressBookInsert, NamesFromTheHttpProxy) {
  booktest::DataFolder dir("book-insert");
  auto id = booktest::MakeIdentity();
  testutil::LogCapture log;
  AddressBook book;
  book.Start();

  book.InsertAddress("by-b32.i2p", B32(id) + ".b32.i2p");
  EXPECT_EQ(HashOf(book, "by-b32.i2p"), B32(id));
  EXPECT_TRUE(log.Contains("Addressbook: Added by-b32.i2p -> " + B32(id) + ".b32.i2p"));

  book.InsertAddress("by-b64.i2p", B64(id));
  EXPECT_EQ(HashOf(book, "by-b64.i2p"), B32(id));
  EXPECT_TRUE(log.Contains("Addressbook: Added by-b64.i2p -> " + B32(id) + ".b32.i2p"));
  // Works because the base64 form brought the whole identity. The b32 form above gives the book no
  // more than a hash.
  auto full = book.GetFullAddress("by-b64.i2p");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->GetIdentHash(), id->GetIdentHash());

  book.InsertAddress("bad.i2p", "garbage!");
  EXPECT_FALSE(book.FindAddress("bad.i2p"));
  EXPECT_TRUE(log.Contains("Addressbook: Malformed address garbage!"));
  // a base32 text too short for a hash would resolve to half of one
  book.InsertAddress("short.i2p", B32(id).substr(0, 40) + ".b32.i2p");
  EXPECT_FALSE(book.FindAddress("short.i2p"));
  // a request's host that would add a line to addresses.csv
  book.InsertAddress("evil.i2p\nx.i2p", B64(id));
  EXPECT_FALSE(book.FindAddress("evil.i2p\nx.i2p"));
  EXPECT_TRUE(log.Contains("Addressbook: Malformed domain: evil.i2p"));

  book.Stop();
  // Only the two good names are in the file: none of the three refused inserts left a line or part
  // of one.
  EXPECT_EQ(booktest::ReadText(dir.File("addressbook/addresses.csv")),
            "by-b32.i2p," + B32(id) + "\nby-b64.i2p," + B32(id) + "\n");
}

// RecordExists is true only when the name is in the book and the text, as b32 or as base64, gives
// the same hash.
TEST(AddressBookInsert, RecordExists) {
  auto id = booktest::MakeIdentity();
  auto other = booktest::MakeIdentity();
  AddressBook book;
  book.InsertAddress("a.i2p", B64(id));
  // Made from the same identity that the last case asks about, and still no match, since the entry
  // holds a blinded key and no hash to compare.
  book.InsertAddress("blinded.i2p", i2p::data::BlindedPublicKey(id).ToB33() + ".b32.i2p");
  struct Case {
    std::string name, text;
    bool exists;
  } cases[] = {
      {"a.i2p", B32(id) + ".b32.i2p", true},      {"a.i2p", B64(id), true},
      {"a.i2p", B32(other) + ".b32.i2p", false},  {"a.i2p", B64(other), false},
      {"a.i2p", "!!!.b32.i2p", false},            {"a.i2p", "garbage", false},
      {"unknown.i2p", B64(id), false},            {"blinded.i2p", B64(id), false},
  };
  for (const auto& c : cases) EXPECT_EQ(book.RecordExists(c.name, c.text), c.exists) << c.name << " " << c.text;
}
