#ifndef CLIENT_ADDRESS_BOOK_SUBSCRIPTION_H
#define CLIENT_ADDRESS_BOOK_SUBSCRIPTION_H

// One subscription: a hosts list published inside the overlay, fetched with
// a conditional HTTP GET over a stream of the shared local destination and
// merged into the address book. Downloads run one at a time on a short-lived
// "Addressbook" thread; the HTTP exchange itself runs on the shared
// destination's thread, which owns the stream.

#include <cstddef>
#include <string>

#include "client/AddressBook.h"
#include "client/SubscriptionResponse.h"
#include "data/Tag.h"

namespace i2p {
namespace client {

constexpr int INITIAL_SUBSCRIPTION_UPDATE_TIMEOUT = 3;        // minutes to the first check
constexpr int INITIAL_SUBSCRIPTION_RETRY_TIMEOUT = 1;         // minutes while busy or not ready
constexpr int CONTINIOUS_SUBSCRIPTION_UPDATE_TIMEOUT = 720;   // minutes
constexpr int CONTINIOUS_SUBSCRIPTION_RETRY_TIMEOUT = 5;      // minutes per failure in a row
constexpr int CONTINIOUS_SUBSCRIPTION_MAX_NUM_RETRIES = 10;
constexpr int SUBSCRIPTION_RECEIVE_TIMEOUT = 90;              // seconds per read of the stream

class AddressBookSubscription {
 public:
  AddressBookSubscription(AddressBook& book, const std::string& link);

  // On the download's own thread: MakeRequest, then the book's DownloadComplete.
  void CheckUpdates();
  // The download and import; true only when a complete new list was imported.
  bool MakeRequest();

  const std::string& GetLink() const { return m_Link; }
  const std::string& GetEtag() const { return m_Etag; }
  const std::string& GetLastModified() const { return m_LastModified; }

 private:
  bool ImportBody(const std::string& host, SubscriptionResponse& response);

  AddressBook& m_Book;
  std::string m_Link;
  std::string m_Etag, m_LastModified;  // of the last complete download
  i2p::data::IdentHash m_Ident;        // the host, once resolved
};

}  // namespace client
}  // namespace i2p

#endif
