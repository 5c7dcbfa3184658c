/*
 * Builds DatabaseStore messages around lease-set records. The two public functions reject an empty
 * lease set, choose the key, store type and reply fields, and pass them with the record bytes to
 * StoreMsg, which lays out the payload and completes the header.
 */
#include "i2np/I2NPLeaseSetBuilders.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPServices.h"

namespace i2p {

namespace {

std::shared_ptr<I2NPMessage> StoreMsg(const data::IdentHash& key, uint8_t storeType,
                                      uint32_t replyToken, const I2NPTunnelView* replyTunnel,
                                      const uint8_t* record, size_t recordLen) {
  // The record starts at payload byte 37, or at 73 with the reply fields. Counting them here picks
  // a large enough class: a 4096-byte record makes 4133 bytes of payload, which no longer fits a
  // short message.
  size_t headerLen = DATABASE_STORE_HEADER_SIZE + (replyTunnel ? DATABASE_STORE_REPLY_FIELDS_SIZE : 0);
  auto m = NewI2NPMessage(headerLen + recordLen);
  uint8_t* payload = m->GetPayload();
  std::memcpy(payload + DATABASE_STORE_KEY_OFFSET, key, 32);
  payload[DATABASE_STORE_TYPE_OFFSET] = storeType;
  htobe32buf(payload + DATABASE_STORE_REPLY_TOKEN_OFFSET, replyToken);
  if (replyTunnel) {
    uint8_t* reply = payload + DATABASE_STORE_HEADER_SIZE;
    htobe32buf(reply, replyTunnel->GetNextTunnelID());
    std::memcpy(reply + 4, replyTunnel->GetNextIdentHash(), 32);
  }
  // The fields above were written directly, so end must pass them before Concat appends the record
  // behind them. The header comes last because its size and checksum are taken from end.
  m->end += headerLen;
  // A record never exceeds the largest class: lease-set buffers hold 4096 bytes at most.
  if (m->Concat(record, recordLen) < recordLen) return nullptr;
  m->FillI2NPMessageHeader(eI2NPDatabaseStore);
  return m;
}

}  // namespace

std::shared_ptr<I2NPMessage> CreateDatabaseStoreMsg(const data::IdentHash& key,
                                                    std::shared_ptr<const data::LeaseSet> leaseSet) {
  if (!leaseSet || !leaseSet->GetBuffer()) return nullptr;
  return StoreMsg(key, leaseSet->GetStoreType(), 0, nullptr, leaseSet->GetBuffer(),
                  leaseSet->GetBufferLen());
}

std::shared_ptr<I2NPMessage> CreateDatabaseStoreMsg(std::shared_ptr<const data::LocalLeaseSet> leaseSet,
                                                    uint32_t replyToken,
                                                    std::shared_ptr<const I2NPTunnelView> replyTunnel) {
  if (!leaseSet || !leaseSet->GetBuffer()) return nullptr;
  // A reply needs somewhere to go.
  if (!replyTunnel) replyToken = 0;
  // A token of 0 also withholds the tunnel, so a receiver never finds reply fields behind a zero
  // token.
  return StoreMsg(leaseSet->GetStoreHash(), leaseSet->GetStoreType(), replyToken,
                  replyToken ? replyTunnel.get() : nullptr, leaseSet->GetBuffer(),
                  leaseSet->GetBufferLen());
}

}  // namespace i2p
