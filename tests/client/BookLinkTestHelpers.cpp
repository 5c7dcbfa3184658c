/*
 * Runs a pair of linked destinations on a service thread, puts an address book on top of them and
 * plays a small HTTP server over their streams. The test thread sets the server's response and
 * looks at its requests under a mutex, while the stream callbacks read and answer. Tear-down stops
 * the book and the link before it frees what they use.
 */
#include "BookLinkTestHelpers.h"

#include <array>
#include <future>

#include "BuildTestHelpers.h"
#include "destination/Stream.h"

namespace booktest {

LinkedDestinations::LinkedDestinations(uint32_t seed) {
  tunneltest::InitTestRouterContext();
  m_Link = std::make_unique<streamtest::StreamingLink>(m_Thread.Io(), m_Thread.Io(), seed);
  m_Thread.Wait([this] { m_Link->Start(); });
}

LinkedDestinations::~LinkedDestinations() {
  // Stopping needs the thread still running; the link is freed after the join, when no handler can
  // run on that thread.
  Stop();
  m_Thread.Join();
  m_Link.reset();
}

void LinkedDestinations::Stop() {
  m_Thread.Wait([this] { m_Link->Stop(); });
}

// The link first: the router context of the tests sets the data folder once
// per process, and the test's own folder comes after it.
void BookLinkTest::SetUp() { m_Link = std::make_unique<LinkedDestinations>(); }

void BookLinkTest::TearDown() {
  if (m_Book) m_Book->Stop();
  m_Link->Stop();
  m_Book.reset();
  m_Shared.reset();  // its timers go while their service is there
  m_Link.reset();
  m_Dir.reset();
}

void BookLinkTest::MakeBook(const std::string& tag, std::vector<std::string> options,
                            i2p::client::AddressBook::Clock now) {
  m_Dir = std::make_unique<DataFolder>(tag, std::move(options));
  m_Book = std::make_unique<i2p::client::AddressBook>(std::move(now));
  // m_Shared is looked at on every call, so a test may set it after MakeBook, as long as the book
  // hasn't asked yet.
  m_Book->SetSharedDestinationSource([this] { return m_Shared ? m_Shared : m_Link->Side(0); });
}

void TestHttpServer::Serve(i2p::client::ClientDestination& d) {
  d.AcceptStreams([this](std::shared_ptr<i2p::stream::Stream> s) {
    if (s) Read(s, std::make_shared<std::string>());
  });
}

void TestHttpServer::SetResponse(std::string response, bool answer) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Response = std::move(response);
  m_Answer = answer;
}

std::vector<std::string> TestHttpServer::Requests() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Requests;
}

void TestHttpServer::Read(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<std::string> got) {
  auto buf = std::make_shared<std::array<uint8_t, 4096> >();
  s->AsyncReceive(
      boost::asio::buffer(*buf),
      [this, s, got, buf](const boost::system::error_code& ec, size_t n) {
        got->append(reinterpret_cast<const char*>(buf->data()), n);
        // The search covers all bytes so far, so an end mark split over two reads ("\r\n", then
        // "\r\n") is found.
        if (got->find("\r\n\r\n") != std::string::npos) {
          Respond(s, *got);
          return;
        }
        // An error that still brought bytes reads on; an error with none ends the reading
        // unanswered.
        if (!ec || n) Read(s, got);
      },
      30);
}

void TestHttpServer::Respond(std::shared_ptr<i2p::stream::Stream> s, const std::string& request) {
  std::string response;
  bool answer;
  {
    // The response is copied under the lock and sent outside it, so a SetResponse meanwhile
    // affects later requests.
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Requests.push_back(request);
    response = m_Response;
    answer = m_Answer;
  }
  if (!answer) return;
  s->Send(reinterpret_cast<const uint8_t*>(response.data()), response.size());
  s->AsyncClose();  // after the send, which is posted too
}

std::string Response(const std::string& status, const std::vector<std::string>& fields, const std::string& body) {
  std::string r = "HTTP/1.1 " + status + "\r\n";
  for (const auto& f : fields) r += f + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

}  // namespace booktest
