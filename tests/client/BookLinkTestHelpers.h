#ifndef TESTS_CLIENT_BOOK_LINK_TEST_HELPERS_H
#define TESTS_CLIENT_BOOK_LINK_TEST_HELPERS_H

// Two client destinations joined in process, running on one I/O thread of
// their own, for the address book's lookups and subscriptions: side 0 stands
// for the shared local destination, side 1 for the destination it talks to.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AddressBookTestHelpers.h"
#include "client/AddressBook.h"
#include "support/StreamingLink.h"

namespace booktest {

class LinkedDestinations {
 public:
  // Both sides started with tunnels and each other's lease set.
  explicit LinkedDestinations(uint32_t seed = 1);
  ~LinkedDestinations();
  std::shared_ptr<i2p::client::ClientDestination> Side(int side) const { return m_Link->Side(side); }
  streamtest::ServiceThread& Thread() { return m_Thread; }
  // Stops both sides on their thread; the destructor does it too.
  void Stop();

 private:
  streamtest::ServiceThread m_Thread;
  std::unique_ptr<streamtest::StreamingLink> m_Link;
};

// A book whose shared destination is side 0 of a link, in a data folder of
// its own.
class BookLinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void MakeBook(const std::string& tag, std::vector<std::string> options,
                i2p::client::AddressBook::Clock now = nullptr);

  std::unique_ptr<LinkedDestinations> m_Link;
  std::unique_ptr<DataFolder> m_Dir;
  std::unique_ptr<i2p::client::AddressBook> m_Book;
  // stands in for side 0 when set (before the book asks for it)
  std::shared_ptr<i2p::client::ClientDestination> m_Shared;
};

// Answers every stream with the response it was given once the request's
// header has arrived, then closes; writes the requests down.
class TestHttpServer {
 public:
  // On d's thread.
  void Serve(i2p::client::ClientDestination& d);
  // answer false: the stream stays open and silent.
  void SetResponse(std::string response, bool answer = true);
  std::vector<std::string> Requests();

 private:
  void Read(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<std::string> got);
  void Respond(std::shared_ptr<i2p::stream::Stream> s, const std::string& request);

  std::mutex m_Mutex;
  std::string m_Response;
  bool m_Answer = true;
  std::vector<std::string> m_Requests;
};

// An HTTP/1.1 response with its Content-Length and "Connection: close".
std::string Response(const std::string& status, const std::vector<std::string>& fields, const std::string& body);

}  // namespace booktest

#endif
