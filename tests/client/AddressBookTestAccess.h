#ifndef TESTS_CLIENT_ADDRESS_BOOK_TEST_ACCESS_H
#define TESTS_CLIENT_ADDRESS_BOOK_TEST_ACCESS_H

// The address book's inner state as its tests look at it.

#include <chrono>
#include <mutex>

#include "client/AddressBook.h"
#include "client/AddressBookTimer.h"

namespace i2p {
namespace client {

class AddressBookTestAccess {
 public:
  static size_t NumPendingLookups(AddressBook& book) {
    std::lock_guard<std::mutex> l(book.m_LookupsMutex);
    return book.m_Lookups.size();
  }
  // The nonce of the first pending lookup, or 0.
  static uint32_t PendingNonce(AddressBook& book) {
    std::lock_guard<std::mutex> l(book.m_LookupsMutex);
    return book.m_Lookups.empty() ? 0 : book.m_Lookups.begin()->first;
  }
  static size_t NumResolvers(AddressBook& book) { return book.m_Resolvers.size(); }
  static size_t NumSubscriptions(AddressBook& book) {
    std::lock_guard<std::mutex> l(book.m_SubscriptionsMutex);
    return book.m_Subscriptions.size();
  }
  static std::shared_ptr<BookTimer> SubscriptionTimer(AddressBook& book) {
    std::lock_guard<std::mutex> l(book.m_SubscriptionsMutex);
    return book.m_SubscriptionTimer;
  }
  static bool IsDownloading(AddressBook& book) {
    std::lock_guard<std::mutex> l(book.m_SubscriptionsMutex);
    return book.m_Downloading.valid() &&
           book.m_Downloading.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  // As if the timer had fired; on the shared destination's thread.
  static void FireSubscriptionTimer(AddressBook& book) { book.HandleSubscriptionsUpdateTimer(); }
};

}  // namespace client
}  // namespace i2p

#endif
