// Name lookups by datagram between two destinations joined in process: the
// book asks from port 54 of its shared destination, the owner of the parent
// domain answers on port 53 for the names of its local.csv.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "AddressBookTestAccess.h"
#include "AddressBookTestHelpers.h"
#include "BookLinkTestHelpers.h"
#include "client/AddressBook.h"
#include "client/AddressResolver.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "data/Blinding.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"


namespace {

using i2p::client::AddressBook;
using i2p::client::AddressBookTestAccess;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// One datagram as the recorder saw it. The payload is a copy, so a test can read it after the
// receiver callback has returned.
struct Datagram {
  i2p::data::IdentHash from;
  uint16_t fromPort, toPort;
  Bytes payload;
};

// Writes down what reaches a port of a destination.
class DatagramRecorder {
 public:
  // The receiver keeps a pointer to this recorder, so the recorder has to stay alive for as long
  // as datagrams can arrive at the port.
  void Listen(i2p::client::ClientDestination& d, uint16_t port) {
    d.CreateDatagramDestination(true, i2p::datagram::eDatagramV1)
        ->SetReceiver(
            [this](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                   size_t len, const i2p::util::Mapping*) {
              // The callback can run on another thread than the test, which polls the same list
              // through Received().
              std::lock_guard<std::mutex> l(m_Mutex);
              m_Received.push_back({from.GetIdentHash(), fromPort, toPort, Bytes(buf, buf + len)});
            },
            port);
  }
  // Hands out a copy made under the lock, so callers can use size() or back() on it while more
  // datagrams arrive.
  std::vector<Datagram> Received() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Received;
  }
  // Counts everything since Listen(), not just what is new, so callers pass a running total: to
  // wait for one more datagram after three, n is 4. More than n also satisfies it.
  bool WaitFor(size_t n) {
    return testutil::WaitUntil([&] { return Received().size() >= n; }, 20s);
  }

 private:
  std::mutex m_Mutex;
  std::vector<Datagram> m_Received;
};

// Side 0 of the link is the asking destination and side 1 the owner of web.i2p. Names below
// web.i2p that the book does not know are therefore asked of side 1, and the answers change what
// FindAddress() gives. The tests either let the book's own resolver answer or feed it answers by
// hand.
class LookupTest : public booktest::BookLinkTest {
 protected:
  void SetUp() override {
    BookLinkTest::SetUp();
    // The book reads its time from m_Now, so a test makes lookups expire by changing a number
    // instead of waiting.
    MakeBook("book-lookups", {"--addressbook.subscriptions=", "--addressbook.defaulturl="},
             [this] { return m_Now.load(); });
    // Stands in for the list of destinations that run locally. Any hash but the owner's gives
    // nullptr, which is how a domain counts as somebody else's.
    m_Book->SetLocalDestinationFinder([this](const i2p::data::IdentHash& h) {
      return h == Owner()->GetIdentHash() ? Owner() : nullptr;
    });
    m_Sub = booktest::MakeIdentity()->GetIdentHash();
  }
  std::shared_ptr<i2p::client::ClientDestination> Asker() { return m_Link->Side(0); }
  std::shared_ptr<i2p::client::ClientDestination> Owner() { return m_Link->Side(1); }
  // The index names the owner "web.i2p"; local.csv gives lines of its subdomains.
  void WriteBook(const std::string& local) {
    // Tests call this before Start(), so that the book already knows web.i2p when the first
    // subdomain is asked for.
    std::filesystem::create_directories(m_Dir->File("addressbook"));
    booktest::WriteText(m_Dir->File("addressbook/addresses.csv"),
                        "web.i2p," + Owner()->GetIdentHash().ToBase32() + "\n");
    booktest::WriteText(m_Dir->File("addressbook/local.csv"), local);
  }
  // Gives an empty string both for an unknown name and for an address that is no identity hash. It
  // uses FindAddress() because GetAddress() would send a lookup for an unknown name and disturb
  // the count of pending ones.
  std::string Hash(const std::string& name) {
    auto a = m_Book->FindAddress(name);
    return a && a->IsIdentHash() ? a->identHash.ToBase32() : "";
  }
  // Only the start of the request is passed on, without its length, so the request must be long
  // enough to hold the nonce in bytes 4-7.
  Bytes Answer(const Bytes& request, const i2p::data::IdentHash* hash) {
    auto a = i2p::client::MakeLookupResponse(request.data(), hash);
    return Bytes(a.begin(), a.end());
  }

  // In seconds. It is atomic because the book may read the clock from another thread than the one
  // the test changes it on.
  std::atomic<uint64_t> m_Now{1000};
  i2p::data::IdentHash m_Sub;
};

// Goes the whole way: the book finds no sub.web.i2p, asks the destination of web.i2p, and the
// resolver there answers from local.csv.
TEST_F(LookupTest, ASubdomainIsAnsweredByTheOwnerOfItsDomain) {
  WriteBook("sub.web.i2p," + m_Sub.ToBase32() + "\n");
  m_Book->Start();
  m_Book->StartResolvers();
  EXPECT_EQ(AddressBookTestAccess::NumResolvers(*m_Book), 1u);

  testutil::LogCapture log;
  // GetAddress() does not wait for the answer. It starts the lookup and returns nothing; the
  // address shows up in the book later, which the next line polls for.
  EXPECT_FALSE(m_Book->GetAddress("sub.web.i2p"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !Hash("sub.web.i2p").empty(); }, 20s));
  EXPECT_EQ(Hash("sub.web.i2p"), m_Sub.ToBase32());
  // The answer has used up the entry that was waiting for it.
  EXPECT_EQ(AddressBookTestAccess::NumPendingLookups(*m_Book), 0u);
  EXPECT_TRUE(log.Contains("Addressbook: Lookup of sub.web.i2p to " + Owner()->GetIdentHash().ToBase32()));
  EXPECT_TRUE(log.Contains("Addressbook: Address request sub.web.i2p"));

  // a name the owner does not list comes back as zeros
  EXPECT_FALSE(m_Book->GetAddress("other.web.i2p"));
  // A "not found" answer leaves the book as it was, so the log line is the sign to wait for before
  // checking that the name is still unknown.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return log.Contains("info - AddressBook: Lookup response: other.web.i2p not found"); }, 20s));
  EXPECT_FALSE(m_Book->FindAddress("other.web.i2p"));

  // the answer reaches addresses.csv with the book's next save
  m_Book->Stop();
  // The index was written with web.i2p alone and the subdomain stood only in local.csv, so finding
  // this line here means that the looked-up address was saved.
  EXPECT_NE(booktest::ReadText(m_Dir->File("addressbook/addresses.csv")).find("sub.web.i2p," + m_Sub.ToBase32()),
            std::string::npos);
}

TEST_F(LookupTest, ResolversOnlyForDomainsOfLocalDestinations) {
  auto stranger = booktest::MakeIdentity()->GetIdentHash();
  WriteBook("sub.web.i2p," + m_Sub.ToBase32() + "\n" +             // served
            "sub.elsewhere.i2p," + m_Sub.ToBase32() + "\n" +       // parent not in the index
            "web.i2p," + m_Sub.ToBase32() + "\n");                 // parent "i2p" unknown
  // Appends, to keep the web.i2p line of WriteBook(). The index now does name elsewhere.i2p, but
  // with a hash the finder answers with nullptr, so that subdomain gets no resolver for want of a
  // local destination.
  std::ofstream(m_Dir->File("addressbook/addresses.csv"), std::ios::app)
      << "elsewhere.i2p," << stranger.ToBase32() << "\n";
  m_Book->Start();
  m_Book->StartResolvers();
  // Of the three lines only sub.web.i2p has a parent that resolves to the owner.
  EXPECT_EQ(AddressBookTestAccess::NumResolvers(*m_Book), 1u);
}

// Calls the resolver directly with hand-made requests, and reads its answers where they arrive, at
// port 54 of the asking side.
TEST_F(LookupTest, RequestsTooShortGetNoAnswerOthersGetFortyFourBytes) {
  i2p::client::AddressResolver resolver(Owner());
  resolver.AddAddress("sub.web.i2p", m_Sub);
  DatagramRecorder answers;
  m_Link->Thread().Wait([&] { answers.Listen(*Asker(), 54); });
  struct Case {
    const char* what;
    Bytes request;
    bool answered;
    bool known;
  };
  auto request = [&](uint32_t n, const std::string& name) { return i2p::client::MakeLookupRequest(n, name); };
  // A request is four zero bytes, a four-byte nonce, a length byte and the name. With an empty
  // name that makes 9 bytes, the shortest request that is answered. The nonce has four different
  // bytes, so an echo in the wrong order would show.
  Bytes nine = request(0x01020304, "");
  // Ends just before the length byte.
  Bytes eight(nine.begin(), nine.begin() + 8);
  // The name has 11 characters, so the request shrinks from 20 to 19 bytes while its length byte
  // still says 11.
  Bytes cut = request(5, "sub.web.i2p");
  cut.pop_back();
  // the first four bytes need not be zero: bytes 4-7 are echoed as they came
  Bytes odd = request(0xfffefdfc, "sub.web.i2p");
  // The answer must still begin with four zeros, so these bytes are neither checked nor copied.
  odd[0] = 0x55;
  std::vector<Case> cases = {
      {"nine bytes, n = 0", nine, true, false},
      {"eight bytes", eight, false, false},
      {"one byte short of 9 + n", cut, false, false},
      {"a listed name", odd, true, true},
      {"an unlisted name", request(7, "nope.web.i2p"), true, false},
      {"a listed name with a longer length byte", [&] {
         // The length byte stays at 11 while the request grows from 20 to 21 bytes, so the name is
         // still read as sub.web.i2p.
         Bytes b = request(8, "sub.web.i2p");
         b.push_back('x');  // extra bytes after the name are ignored
         return b;
       }(), true, true},
  };
  testutil::LogCapture log;
  size_t expected = 0;
  for (const auto& c : cases) {
    // The request comes from port 54 to port 53; the answer has to go the other way round, as
    // checked below.
    m_Link->Thread().Wait([&] { resolver.HandleRequest(*Asker()->GetIdentity(), 54, 53, c.request.data(), c.request.size()); });
    if (c.answered) {
      // Only answered cases raise the total, so after a refused one the next wait still expects
      // the right number.
      ASSERT_TRUE(answers.WaitFor(++expected)) << c.what;
      auto got = answers.Received().back();
      EXPECT_EQ(got.from, Owner()->GetIdentHash());
      EXPECT_EQ(got.fromPort, 53);
      EXPECT_EQ(got.toPort, 54);
      // 4 zero bytes, the 4 bytes of the nonce, 32 of the hash and 4 more zeros make 44.
      ASSERT_EQ(got.payload.size(), 44u) << c.what;
      EXPECT_EQ(Bytes(got.payload.begin(), got.payload.begin() + 4), Bytes(4, 0)) << c.what;
      EXPECT_EQ(Bytes(got.payload.begin() + 4, got.payload.begin() + 8),
                Bytes(c.request.begin() + 4, c.request.begin() + 8))
          << c.what;
      // A name that is not listed is still answered, with 32 zero bytes in place of the hash.
      Bytes hash = c.known ? Bytes(m_Sub.data(), m_Sub.data() + 32) : Bytes(32, 0);
      EXPECT_EQ(Bytes(got.payload.begin() + 8, got.payload.begin() + 40), hash) << c.what;
      EXPECT_EQ(Bytes(got.payload.begin() + 40, got.payload.end()), Bytes(4, 0)) << c.what;
    } else {
      // The message ends with the size received: 8 for the first refused case and 19 for the
      // second.
      EXPECT_TRUE(log.Contains("error - Addressbook: Address request is too short " +
                               std::to_string(c.request.size())))
          << c.what;
    }
  }
  // the refused ones never sent anything: a last answered request comes next
  m_Link->Thread().Wait([&] { resolver.HandleRequest(*Asker()->GetIdentity(), 54, 53, nine.data(), nine.size()); });
  ASSERT_TRUE(answers.WaitFor(expected + 1));
  // Four of the six cases are answered, so exactly five datagrams may be here. A late answer to a
  // refused request would make it six.
  EXPECT_EQ(answers.Received().size(), expected + 1);
}

// The owner writes the requests down instead of answering them; the test
// answers by hand.
class LookupAnswerTest : public LookupTest {
 protected:
  // The recorder takes port 53 before the book starts, so no request can be missed.
  // StartResolvers() is not called, so nothing else answers there.
  void SetUp() override {
    LookupTest::SetUp();
    WriteBook("");
    m_Link->Thread().Wait([&] { m_Requests.Listen(*Owner(), 53); });
    m_Book->Start();
  }
  // Asks for name and returns the request that reached the owner.
  Bytes Ask(const std::string& name) {
    // Counted before asking, so that an earlier request is not taken for the new one. If nothing
    // arrives in time the result is empty, which callers must check before they index into it.
    size_t before = m_Requests.Received().size();
    EXPECT_FALSE(m_Book->GetAddress(name));
    if (!m_Requests.WaitFor(before + 1)) return {};
    return m_Requests.Received().back().payload;
  }
  // Hands the answer straight to the book on the link's thread instead of sending it. This lets a
  // test choose any sender and any bytes, which a real datagram from the owner would not allow.
  void Give(const i2p::data::IdentityEx& from, const Bytes& answer) {
    m_Link->Thread().Wait([&] { m_Book->HandleLookupResponse(from, 53, 54, answer.data(), answer.size()); });
  }

  DatagramRecorder m_Requests;
};

// One lookup stays pending through three wrong answers, is settled by the right one, and is closed
// to the next.
TEST_F(LookupAnswerTest, OnlyTheFirstAnswerOfTheAskedDestinationCounts) {
  auto request = Ask("a.web.i2p");
  // 9 bytes before the name and the 9 characters of "a.web.i2p".
  ASSERT_EQ(request.size(), 9u + 9u);
  EXPECT_EQ(request[8], 9);
  EXPECT_EQ(std::string(request.begin() + 9, request.end()), "a.web.i2p");
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), Bytes(4, 0));
  auto first = booktest::MakeIdentity()->GetIdentHash();
  auto second = booktest::MakeIdentity()->GetIdentHash();
  auto& owner = *Owner()->GetIdentity();

  testutil::LogCapture log;
  Bytes shortAnswer = Answer(request, &first);
  // One byte less than the 44 of a whole answer, hence the 43 in the log.
  shortAnswer.pop_back();
  Give(owner, shortAnswer);
  EXPECT_TRUE(log.Contains("error - Addressbook: Lookup response is too short 43"));
  // another sender, even with the right nonce
  Give(*booktest::MakeIdentity(), Answer(request, &first));
  EXPECT_TRUE(Hash("a.web.i2p").empty());
  // a nonce nobody asked with
  Bytes unknown = request;
  // Flips one bit in the last byte of the nonce; sender and form of the answer stay right, so only
  // the nonce can be the reason to refuse it.
  unknown[7] ^= 1;
  Give(owner, Answer(unknown, &first));
  EXPECT_TRUE(Hash("a.web.i2p").empty());
  // Wrong answers must not use up the pending lookup, or anyone could cancel it before the real
  // answer comes.
  EXPECT_EQ(AddressBookTestAccess::NumPendingLookups(*m_Book), 1u);

  Give(owner, Answer(request, &first));
  EXPECT_EQ(Hash("a.web.i2p"), first.ToBase32());
  // The same nonce again, with another hash. Its entry went with the first answer, so the address
  // must not change.
  Give(owner, Answer(request, &second));
  EXPECT_EQ(Hash("a.web.i2p"), first.ToBase32());
  EXPECT_EQ(AddressBookTestAccess::NumPendingLookups(*m_Book), 0u);

  // a later lookup of the same name has a nonce of its own
  m_Book->LookupAddress("a.web.i2p");
  EXPECT_EQ(AddressBookTestAccess::NumPendingLookups(*m_Book), 1u);
}

// The clock starts at 1000, so the requests go out at 1000 and 1059 and both answers come at 1060.
// An age of 60 s is already too old, while 1 s is fine.
TEST_F(LookupAnswerTest, AnswersLaterThanSixtySecondsAreForgotten) {
  auto early = Ask("early.web.i2p");
  m_Now += 59;
  auto late = Ask("late.web.i2p");
  ASSERT_FALSE(early.empty());
  ASSERT_FALSE(late.empty());
  auto hash = booktest::MakeIdentity()->GetIdentHash();
  m_Now += 1;  // 60 s after the first request, 1 s after the second
  Give(*Owner()->GetIdentity(), Answer(early, &hash));
  Give(*Owner()->GetIdentity(), Answer(late, &hash));
  EXPECT_TRUE(Hash("early.web.i2p").empty());
  EXPECT_EQ(Hash("late.web.i2p"), hash.ToBase32());
  // The expired lookup is dropped as well, not only left without effect.
  EXPECT_EQ(AddressBookTestAccess::NumPendingLookups(*m_Book), 0u);
}

// Each of these names is refused before a request is made, so no pending entry may be left behind
// either.
TEST_F(LookupAnswerTest, NamesThatAreNotAsked) {
  auto blinded = i2p::data::BlindedPublicKey(booktest::MakeIdentity()).ToB33();
  // The domain is known here, but its address is a blinded key and not an identity hash, so the
  // lookup fails just as for an unknown domain.
  m_Book->InsertAddress("blind.i2p", blinded + ".b32.i2p");
  // 247 letters and the 8 characters of ".web.i2p" make 255, the most the one length byte can
  // hold. One more letter gives the refused name of 256.
  std::string longest = std::string(255 - 8, 'a') + ".web.i2p";
  ASSERT_EQ(longest.size(), 255u);
  struct Case {
    std::string name;
    std::string log;
  } cases[] = {
      {"x.unknown.i2p", "error - Addressbook: Can't find domain for x.unknown.i2p"},
      {"x.blind.i2p", "error - Addressbook: Can't find domain for x.blind.i2p"},
      {"a" + longest, "error - Addressbook: Can't look up a name of 256 bytes, at most 255 fit a request"},
      {"a,b.web.i2p", "error - Addressbook: Malformed domain: a,b.web.i2p"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    EXPECT_FALSE(m_Book->GetAddress(c.name));
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
    EXPECT_EQ(AddressBookTestAccess::NumPendingLookups(*m_Book), 0u) << c.name;
  }
  // The longest name that fits does go out, which also shows that lookups still work after the
  // refusals.
  auto request = Ask(longest);
  ASSERT_EQ(request.size(), 9u + 255u);
  EXPECT_EQ(request[8], 255);
  // nothing of the refused ones reached the owner
  EXPECT_EQ(m_Requests.Received().size(), 1u);
}

TEST_F(LookupAnswerTest, StoppedLookupsSendAndTakeNothing) {
  auto request = Ask("a.web.i2p");
  ASSERT_FALSE(request.empty());
  // The request above is still waiting at this point, so its answer, right in sender and nonce,
  // must now be ignored.
  m_Book->StopLookups();
  auto hash = booktest::MakeIdentity()->GetIdentHash();
  Give(*Owner()->GetIdentity(), Answer(request, &hash));
  EXPECT_TRUE(Hash("a.web.i2p").empty());
  // After the stop a new lookup does not even leave a pending entry.
  m_Book->LookupAddress("b.web.i2p");
  EXPECT_EQ(AddressBookTestAccess::NumPendingLookups(*m_Book), 0u);
}

}  // namespace
