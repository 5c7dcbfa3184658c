
/*
 * Keeps what a garlic session needs besides its encryption: the state of its LeaseSet update and a
 * cached routing path. SetLeaseSetUpdated marks an update as due, MessageConfirmed settles it when
 * the pending message ID comes back, and CleanupUnconfirmedLeaseSet forgets an ID that went
 * unanswered too long. Delivery status messages are also built here, encrypted if there is an
 * owner.
 */
#include <utility>

#include "base/Log.h"
#include "crypto/Random.h"
#include "data/LeaseSet.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/Garlic.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPBuilders.h"

namespace i2p {
namespace garlic {

GarlicRoutingSession::GarlicRoutingSession(GarlicDestination* owner, bool attachLeaseSet)
    : m_Owner(owner), m_LeaseSetUpdateStatus(attachLeaseSet ? eLeaseSetUpdated : eLeaseSetDoNotSend) {}

GarlicRoutingSession::GarlicRoutingSession()
    : m_Owner(nullptr), m_LeaseSetUpdateStatus(eLeaseSetDoNotSend) {}

GarlicRoutingSession::~GarlicRoutingSession() = default;

bool GarlicRoutingSession::MessageConfirmed(uint32_t msgID) {
  if (msgID != m_LeaseSetUpdateMsgID) return false;
  m_LeaseSetUpdateStatus = eLeaseSetUpToDate;
  m_LeaseSetUpdateMsgID = 0;
  LogPrint(eLogInfo, "Garlic: LeaseSet update confirmed");
  return true;
}

std::vector<std::shared_ptr<I2NPMessage>> GarlicRoutingSession::WrapMultipleMessages(
    const std::vector<std::shared_ptr<I2NPMessage>>& msgs) {
  std::vector<std::shared_ptr<I2NPMessage>> ret;
  ret.reserve(msgs.size());
  for (const auto& msg : msgs) ret.push_back(WrapSingleMessage(msg));
  return ret;
}

void GarlicRoutingSession::SetLeaseSetUpdated() {
  // A session created without a LeaseSet to attach stays that way.
  if (m_LeaseSetUpdateStatus != eLeaseSetDoNotSend) m_LeaseSetUpdateStatus = eLeaseSetUpdated;
}

std::shared_ptr<GarlicRoutingPath> GarlicRoutingSession::GetSharedRoutingPath() {
  if (m_SharedRoutingPath) {
    uint64_t now = GetGarlicSeconds();
    // The lease end is in milliseconds, the other times in seconds: at now = 1000, a lease ending
    // at 999999 is dropped and one ending at 1000000 is kept.
    if (!m_SharedRoutingPath->outboundTunnel->IsEstablished() ||
        m_SharedRoutingPath->remoteLease->endDate < now * 1000 ||
        now > static_cast<uint64_t>(m_SharedRoutingPath->updateTime) + ROUTING_PATH_EXPIRATION_TIMEOUT)
      m_SharedRoutingPath = nullptr;
  }
  return m_SharedRoutingPath;
}

void GarlicRoutingSession::SetSharedRoutingPath(std::shared_ptr<GarlicRoutingPath> path) {
  // Incomplete paths are refused because GetSharedRoutingPath dereferences both members unchecked.
  if (path && path->outboundTunnel && path->remoteLease) {
    path->updateTime = static_cast<uint32_t>(GetGarlicSeconds());
    m_SharedRoutingPath = std::move(path);
  } else
    m_SharedRoutingPath = nullptr;
}

void GarlicRoutingSession::CleanupUnconfirmedLeaseSet(uint64_t ts) {
  if (m_LeaseSetUpdateMsgID && ts * 1000 > m_LeaseSetSubmissionTime + LEASESET_CONFIRMATION_TIMEOUT) {
    // The owner is told first, while the ID is still known.
    if (m_Owner) m_Owner->RemoveDeliveryStatusSession(m_LeaseSetUpdateMsgID);
    m_LeaseSetUpdateMsgID = 0;
  }
}

std::shared_ptr<I2NPMessage> GarlicRoutingSession::CreateEncryptedDeliveryStatusMsg(uint32_t msgID) {
  auto msg = CreateDeliveryStatusMsg(msgID);
  if (!m_Owner) return msg;
  uint8_t key[SESSION_KEY_SIZE], tag[SESSION_TAG_SIZE];
  i2p::crypto::RandBytes(key, sizeof(key));
  i2p::crypto::RandBytes(tag, sizeof(tag));
  // The random key and tag are registered with the owner before the message is wrapped with them,
  // so the owner can recognise and decrypt it when it comes back.
  m_Owner->SubmitSessionKey(key, tag);
  auto oneShot = std::make_shared<ElGamalAESSession>(key, tag);
  return oneShot->WrapSingleMessage(msg);
}

}  // namespace garlic
}  // namespace i2p
