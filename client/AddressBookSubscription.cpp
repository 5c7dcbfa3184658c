// Subscriptions: their schedule on the shared local destination's thread,
// the download on its own thread, and the HTTP exchange over a stream.

#include "client/AddressBookSubscription.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http.hpp>

#include "base/Config.h"
#include "base/FS.h"
#include "base/HTTP.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "client/AddressBookTimer.h"
#include "destination/Destination.h"
#include "destination/Stream.h"

namespace i2p {
namespace client {

namespace http = boost::beast::http;

// An overlay stream as the asynchronous stream the HTTP library reads and
// writes. Every call comes on the stream's own thread, and completions are
// posted there, so that long bodies do not nest one read in the last.
class BoostAsyncStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit BoostAsyncStream(std::shared_ptr<i2p::stream::Stream> stream) : m_Stream(std::move(stream)) {}

  executor_type get_executor() { return m_Stream->GetService().get_executor(); }
  i2p::stream::Stream& Get() { return *m_Stream; }

  template <typename ConstBufferSequence, typename WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& bufs) {
          std::vector<std::pair<const uint8_t*, size_t> > pieces;
          size_t total = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs);
               ++it) {
            boost::asio::const_buffer b = *it;
            if (!b.size()) continue;
            pieces.emplace_back(static_cast<const uint8_t*>(b.data()), b.size());
            total += b.size();
          }
          if (total) m_Stream->Send(std::make_shared<i2p::stream::SendBuffer>(pieces, total, nullptr));
          boost::asio::post(get_executor(),
                            boost::beast::bind_front_handler(std::move(h), boost::system::error_code(), total));
        },
        handler, buffers);
  }

  template <typename MutableBufferSequence, typename ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& bufs) {
          size_t total = 0;
          boost::asio::mutable_buffer first;
          bool haveFirst = false;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs);
               ++it) {
            boost::asio::mutable_buffer b = *it;
            if (!haveFirst) first = b;
            haveFirst = true;
            size_t n = m_Stream->ReadSome(static_cast<uint8_t*>(b.data()), b.size());
            total += n;
            if (n < b.size()) break;
          }
          if (total || !first.size()) {
            boost::asio::post(get_executor(),
                              boost::beast::bind_front_handler(std::move(h), boost::system::error_code(), total));
            return;
          }
          // The stream's handler must be copyable; the library's is not.
          auto held = std::make_shared<decltype(h)>(std::move(h));
          m_Stream->AsyncReceive(
              first,
              [stream = m_Stream, held](const boost::system::error_code& ec, size_t n) {
                // A stream the other side has closed ends the body as a
                // socket's end of file would.
                boost::system::error_code e = ec;
                if (ec == boost::asio::error::operation_aborted && !n && !stream->IsOpen())
                  e = boost::asio::error::eof;
                (*held)(e, n);
              },
              SUBSCRIPTION_RECEIVE_TIMEOUT);
        },
        handler, buffers);
  }

 private:
  std::shared_ptr<i2p::stream::Stream> m_Stream;
};

namespace {

using Result = std::pair<boost::system::error_code, size_t>;

// One request and its response; held by the library's handlers on the
// stream's thread as well as by the download.
struct Exchange {
  explicit Exchange(std::shared_ptr<i2p::stream::Stream> s) : stream(std::move(s)), chunk(64 * 1024) {}
  BoostAsyncStream stream;
  http::request<http::empty_body> request;
  std::vector<char> chunk;  // what one read of the stream takes
  SubscriptionResponseReader reader;
};

// Reads the stream into the exchange's reader until it holds a whole
// response or the read fails; then done with the error and the bytes read.
// On the stream's thread; each read completes from a posted handler, so the
// reads of a long body do not nest.
template <typename Handler>
void ReadResponse(Exchange& ex, size_t got, Handler done) {
  ex.stream.async_read_some(boost::asio::buffer(ex.chunk),
                            [&ex, got, done = std::move(done)](boost::system::error_code ec, size_t n) mutable {
                              got += n;
                              boost::system::error_code parsed;
                              if (n && !ex.reader.Put(ex.chunk.data(), n, parsed)) return done(parsed, got);
                              if (ec == boost::asio::error::eof) {
                                ex.reader.End(parsed);
                                return done(parsed, got);
                              }
                              if (ec || ex.reader.IsDone()) return done(ec, got);
                              ReadResponse(ex, got, std::move(done));
                            });
}

// Runs one operation of the library on the stream's thread and waits for it
// in steps of a second, so that a Stop of the book ends the download. An
// error, or nothing carried, is logged with the texts given.
template <typename Operation>
bool Step(const std::shared_ptr<Exchange>& exchange, Operation operation, const std::atomic<bool>& aborting,
          const char* failed, const std::string& empty) {
  auto done = std::make_shared<std::promise<Result> >();
  auto result = done->get_future();
  boost::asio::post(exchange->stream.Get().GetService(), [exchange, operation, done] {
    operation(*exchange, [exchange, done](const boost::system::error_code& ec, size_t n) { done->set_value({ec, n}); });
  });
  while (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    if (aborting) return false;
  auto [error, count] = result.get();
  if (error) {
    LogPrint(eLogError, failed, error.message());
    return false;
  }
  if (!count) {
    LogPrint(eLogError, empty);
    return false;
  }
  return true;
}

// The stream goes on its own thread, whatever way the download ends.
// Nothing more is asked on it, and a read still waiting ends with the close.
struct ReleaseOnStreamThread {
  std::shared_ptr<Exchange> exchange;
  ~ReleaseOnStreamThread() {
    auto& service = exchange->stream.Get().GetService();
    boost::asio::post(service, [ex = std::move(exchange)] { ex->stream.Get().Close(); });
  }
};

}  // namespace

AddressBookSubscription::AddressBookSubscription(AddressBook& book, const std::string& link)
    : m_Book(book), m_Link(link) {
  m_Ident.Fill(0);
}

void AddressBookSubscription::CheckUpdates() {
  i2p::util::SetThreadName("Addressbook");
  bool result = MakeRequest();
  m_Book.DownloadComplete(result, m_Ident, m_Etag, m_LastModified);
}

bool AddressBookSubscription::MakeRequest() {
  LogPrint(eLogInfo, "Addressbook: Downloading hosts database from ", m_Link);
  i2p::http::URL url;
  if (!url.parse(m_Link)) {
    LogPrint(eLogError, "Addressbook: Failed to parse url: ", m_Link);
    return false;
  }
  auto address = m_Book.GetAddress(url.host);
  if (!address || !address->IsIdentHash()) {
    LogPrint(eLogError, "Addressbook: Can't resolve ", url.host);
    return false;
  }
  m_Ident = address->identHash;
  auto destination = m_Book.GetSharedDestination();
  auto stream = destination ? destination->CreateStream(m_Ident, url.port ? url.port : 80) : nullptr;
  if (!stream) {
    LogPrint(eLogError, "Addressbook: LeaseSet for address ", url.host, " not found");
    return false;
  }
  auto exchange = std::make_shared<Exchange>(stream);
  stream.reset();
  ReleaseOnStreamThread release{exchange};

  if (m_Etag.empty() && m_LastModified.empty()) {
    m_Book.GetEtag(m_Ident, m_Etag, m_LastModified);
    LogPrint(eLogDebug, "Addressbook: Loaded for ", url.host, ": ETag: ", m_Etag, ", Last-Modified: ",
             m_LastModified);
  }
  auto& req = exchange->request;
  req.version(11);
  req.method(http::verb::get);
  req.target(url.to_string(true));
  req.set(http::field::host, url.host);
  req.set(http::field::user_agent, "Wget/1.11.4");
  req.set(http::field::accept_encoding, "gzip");
  req.set("X-Accept-Encoding", "x-i2p-gzip;q=1.0, identity;q=0.5, deflate;q=0, gzip;q=0, *;q=0");
  if (!m_Etag.empty()) req.set(http::field::if_none_match, m_Etag);
  if (!m_LastModified.empty()) req.set(http::field::if_modified_since, m_LastModified);
  req.keep_alive(false);

  auto write = [](Exchange& ex, auto done) { http::async_write(ex.stream, ex.request, std::move(done)); };
  if (!Step(exchange, write, m_Book.m_IsAborting, "Addressbook: Send HTTP request exception: ",
            "Addressbook: HTTP request to " + url.host + " was not sent"))
    return false;
  auto read = [](Exchange& ex, auto done) { ReadResponse(ex, 0, std::move(done)); };
  if (!Step(exchange, read, m_Book.m_IsAborting, "Addressbook: Receive HTTP response exception: ",
            "Addressbook: HTTP response from " + url.host + " was not received"))
    return false;

  auto response = exchange->reader.Take();
  const int status = response.status;
  if (status == 200) {
    LogPrint(eLogInfo, "Addressbook: Got update from ", url.host);
    if (!ImportBody(url.host, response)) return false;
    // A list taken only in part must be fetched whole next time, so its
    // validators are not kept.
    if (!response.etag.empty()) m_Etag = response.etag;
    if (!response.lastModified.empty()) m_LastModified = response.lastModified;
    return true;
  }
  if (status == 304) {
    LogPrint(eLogInfo, "Addressbook: No updates from ", url.host, ", code 304");
    return false;
  }
  LogPrint(eLogWarning, "Addressbook: Response code ", status, " from ", url.host);
  return false;
}

bool AddressBookSubscription::ImportBody(const std::string& host, SubscriptionResponse& response) {
  if (!DecodeSubscriptionBody(response.body, response.encoding)) {
    LogPrint(eLogError, "Addressbook: Can't gunzip http response");
    return false;
  }
  std::istringstream in(std::move(response.body));
  if (!m_Book.LoadHostsFromStream(in, true)) {
    LogPrint(eLogWarning, "Addressbook: Hosts list from ", host, " ends inside a line; it is fetched again");
    return false;
  }
  return true;
}

// The book's schedule

void AddressBook::LoadSubscriptions() {
  std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
  if (!m_Subscriptions.empty()) {
    LogPrint(eLogError, "Addressbook: Subscriptions already loaded");
    return;
  }
  std::ifstream f(i2p::fs::DataDirPath("subscriptions.txt"), std::ifstream::in);
  if (f.is_open()) {
    for (std::string s; std::getline(f, s);) {
      if (s.empty() || s[0] == '#') continue;
      m_Subscriptions.push_back(std::make_shared<AddressBookSubscription>(*this, s));
    }
    LogPrint(eLogInfo, "Addressbook: ", m_Subscriptions.size(), " subscriptions urls loaded");
    LogPrint(eLogWarning, "Addressbook: subscriptions.txt usage is deprecated, use config file instead");
    return;
  }
  LogPrint(eLogInfo, "Addressbook: Loading subscriptions from config");
  std::string urls;
  i2p::config::GetOption("addressbook.subscriptions", urls);
  for (size_t pos = 0; pos <= urls.size();) {
    size_t comma = urls.find(',', pos);
    if (comma == std::string::npos) comma = urls.size();
    if (comma > pos)
      m_Subscriptions.push_back(std::make_shared<AddressBookSubscription>(*this, urls.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  LogPrint(eLogInfo, "Addressbook: ", m_Subscriptions.size(), " subscriptions urls loaded");
}

void AddressBook::StartSubscriptions() {
  LoadSubscriptions();
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    if (m_IsLoaded && m_Subscriptions.empty()) return;
  }
  auto destination = GetSharedDestination();
  if (!destination) {
    LogPrint(eLogCritical, "Addressbook: Can't start subscriptions: missing shared local destination");
    return;
  }
  auto timer = std::make_shared<BookTimer>(destination);
  std::shared_ptr<BookTimer> old;
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    old = std::exchange(m_SubscriptionTimer, timer);
  }
  // its handler takes the subscriptions mutex under the timer's
  if (old) old->Cancel();
  m_IsAborting = false;
  SetSubscriptionTimer(timer, std::chrono::minutes(INITIAL_SUBSCRIPTION_UPDATE_TIMEOUT));
}

void AddressBook::StopSubscriptions() {
  std::shared_ptr<BookTimer> timer;
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    timer = std::move(m_SubscriptionTimer);
  }
  if (timer) timer->Cancel();
}

// Only the destination's thread sets the timer; a cancelled one stays unset.
void AddressBook::SetSubscriptionTimer(std::shared_ptr<BookTimer> timer, std::chrono::steady_clock::duration after) {
  auto destination = timer->GetDestination();
  if (!destination) return;
  destination->Post([this, timer, after] { timer->Set(after, [this] { HandleSubscriptionsUpdateTimer(); }); });
}

void AddressBook::MoveSubscriptionTimer(std::shared_ptr<ClientDestination> destination) {
  std::shared_ptr<BookTimer> old, timer;
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    if (!m_SubscriptionTimer) return;
    old = m_SubscriptionTimer;
    m_SubscriptionTimer = timer = std::make_shared<BookTimer>(destination);
  }
  // A running download sets the new timer when it ends; an unset one
  // otherwise means its handler was about to run.
  auto due = old->GetExpiry();
  old->Cancel();
  auto now = std::chrono::steady_clock::now();
  bool downloading;
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    downloading = m_Downloading.valid();
  }
  if (due != std::chrono::steady_clock::time_point())
    SetSubscriptionTimer(timer, due > now ? due - now : std::chrono::steady_clock::duration::zero());
  else if (!downloading)
    SetSubscriptionTimer(timer, std::chrono::minutes(INITIAL_SUBSCRIPTION_RETRY_TIMEOUT));
}

void AddressBook::HandleSubscriptionsUpdateTimer() {
  auto destination = GetSharedDestination();
  if (!destination) {
    LogPrint(eLogWarning, "Addressbook: Missing local destination, skip subscription update");
    return;
  }
  // Set after the mutex is let go: the timer may be another one than the
  // one whose handler runs here, and its own handler takes the mutex under
  // its timer's.
  std::shared_ptr<BookTimer> retry;
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    if (m_Downloading.valid() && m_Downloading.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      m_Downloading.get();
    if (m_Downloading.valid() || !destination->IsReady() || !StartDownload()) retry = m_SubscriptionTimer;
  }
  if (retry) SetSubscriptionTimer(retry, std::chrono::minutes(INITIAL_SUBSCRIPTION_RETRY_TIMEOUT));
}

bool AddressBook::StartDownload() {
  std::shared_ptr<AddressBookSubscription> subscription;
  m_IsLoadedAtDownload = m_IsLoaded;
  if (m_IsLoaded) {
    if (m_Subscriptions.empty()) return true;
    subscription = m_Subscriptions[static_cast<size_t>(std::rand()) % m_Subscriptions.size()];
  } else {
    LogPrint(eLogInfo, "Addressbook: Trying to download it from default subscription.");
    if (!m_DefaultSubscription) {
      std::string url;
      i2p::config::GetOption("addressbook.defaulturl", url);
      m_DefaultSubscription = std::make_shared<AddressBookSubscription>(*this, url);
    }
    subscription = m_DefaultSubscription;
  }
  try {
    m_Downloading = std::async(std::launch::async, [subscription] { subscription->CheckUpdates(); });
  } catch (const std::system_error& e) {
    // no thread to be had now: tried again in a minute
    LogPrint(eLogError, "Addressbook: Can't start the download: ", e.what());
    return false;
  }
  return true;
}

void AddressBook::DownloadComplete(bool success, const i2p::data::IdentHash& subscription, const std::string& etag,
                                   const std::string& lastModified) {
  int next;
  std::shared_ptr<BookTimer> timer;
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    int n = ++m_NumRetries;
    next = CONTINIOUS_SUBSCRIPTION_RETRY_TIMEOUT * n;
    if (n > CONTINIOUS_SUBSCRIPTION_MAX_NUM_RETRIES || next > CONTINIOUS_SUBSCRIPTION_UPDATE_TIMEOUT)
      next = CONTINIOUS_SUBSCRIPTION_UPDATE_TIMEOUT;
    if (success) {
      m_NumRetries = 0;
      m_DefaultSubscription.reset();
      // The import itself marks the book loaded: what counts is whether it
      // was loaded when this download began.
      if (m_IsLoadedAtDownload)
        next = CONTINIOUS_SUBSCRIPTION_UPDATE_TIMEOUT;
      else
        m_IsLoaded = true;
    }
    timer = m_SubscriptionTimer;
  }
  if (success) SaveEtag(subscription, etag, lastModified);
  if (timer) SetSubscriptionTimer(timer, std::chrono::minutes(next));
}

void AddressBook::WaitForDownload() {
  std::future<void> download;
  {
    std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
    download = std::move(m_Downloading);
  }
  if (!download.valid()) return;
  LogPrint(eLogInfo, "Addressbook: Subscriptions are downloading, abort");
  m_IsAborting = true;
  for (int i = 0; i < 30; i++) {
    if (download.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
      LogPrint(eLogInfo, "Addressbook: Subscriptions download complete");
      download.get();
      return;
    }
  }
  LogPrint(eLogError, "Addressbook: Subscription download timeout");
}

}  // namespace client
}  // namespace i2p
