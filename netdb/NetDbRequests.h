#ifndef NETDB_NETDB_REQUESTS_H
#define NETDB_NETDB_REQUESTS_H

// The router's own lookups of router records. The network database creates
// one object when it starts, hands it every lookup and every search reply, and
// tells it about each router record that arrives, so that a pending lookup of
// that router can complete.
//
// Lookups are not sent yet: a requested lookup is logged and its completion
// is never called; search replies and arrivals are dropped.

#include <functional>
#include <memory>

#include "data/Tag.h"

namespace i2p {

class I2NPMessage;

namespace data {

class RouterInfo;

// Called with the record, or with none when the lookup failed.
using RequestCompleteCallback = std::function<void(std::shared_ptr<RouterInfo>)>;

class NetDbRequests {
 public:
  void Start();
  void Stop();

  void PostRequestDestination(const IdentHash& destination, RequestCompleteCallback complete,
                              bool direct);
  void PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg);
  // Any thread, also under the database's router mutex: must only post.
  void RequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r);
};

}  // namespace data
}  // namespace i2p

#endif
