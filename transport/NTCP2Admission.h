#ifndef TRANSPORT_NTCP2_ADMISSION_H
#define TRANSPORT_NTCP2_ADMISSION_H

// What Bob decides about Alice once her SessionConfirmed has been read: her
// record must be valid, recent, of a router new enough, and must carry an
// address of the connection's kind whose host and static key match the
// connection. The checks are split around storing the record in the
// network database, which may hand back a newer record it already held.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "data/RouterInfo.h"

namespace i2p {
namespace transport {

// Reasons carried by a termination block.
enum NTCP2TerminationReason : uint8_t {
  eNTCP2NormalClose = 0,
  eNTCP2TerminationReceived = 1,
  eNTCP2IdleTimeout = 2,
  eNTCP2RouterShutdown = 3,
  eNTCP2DataPhaseAEADFailure = 4,
  eNTCP2IncompatibleOptions = 5,
  eNTCP2IncompatibleSignatureType = 6,
  eNTCP2ClockSkew = 7,
  eNTCP2PaddingViolation = 8,
  eNTCP2AEADFramingError = 9,
  eNTCP2PayloadFormatError = 10,
  eNTCP2Message1Error = 11,
  eNTCP2Message2Error = 12,
  eNTCP2Message3Error = 13,
  eNTCP2IntraFrameReadTimeout = 14,
  eNTCP2RouterInfoSignatureVerificationFail = 15,
  eNTCP2IncorrectSParameter = 16,
  eNTCP2Banned = 17
};

constexpr uint64_t NTCP2_ROUTERINFO_MAX_AGE_MS = 90 * 60 * 1000;      // 5400000
constexpr uint64_t NTCP2_ROUTERINFO_MAX_FUTURE_MS = 2 * 60 * 1000;    // 120000
constexpr int NTCP2_MIN_ROUTER_VERSION = 958;
constexpr uint16_t NTCP2_MAX_ROUTERINFO_BLOCK_SIZE = 3073;

enum class NTCP2Verdict {
  eAdmit,
  eTerminate,  // with a termination block carrying the reason
  eClose       // without one
};

struct NTCP2Admission {
  NTCP2Verdict verdict = NTCP2Verdict::eAdmit;
  NTCP2TerminationReason reason = eNTCP2NormalClose;
  bool ban = false;             // ban the endpoint's IP address
  bool markDuplicated = false;  // the held record's router sends records not its own
  std::shared_ptr<const i2p::data::RouterInfo::Address> address;  // the address checked against

  bool IsAdmitted() const { return verdict == NTCP2Verdict::eAdmit; }
};

// Signature, age and version of the record as received; logs the refusal.
// endpoint only names the peer in the log line.
NTCP2Admission CheckNTCP2RecordAsReceived(const i2p::data::RouterInfo& received, uint64_t nowMs,
                                          const std::string& endpoint);

// The record the database now holds (the received one or a newer one)
// against the connection: address of the endpoint's kind, its host when it
// is published, and Alice's static key from SessionConfirmed.
// heldIsDuplicated: the held record's profile says its router has been seen
// passing off records not its own.
NTCP2Admission CheckNTCP2HeldRecord(const i2p::data::RouterInfo& received, const i2p::data::RouterInfo& held,
                                    const boost::asio::ip::address& endpoint, const uint8_t* staticKey,
                                    bool heldIsDuplicated);

}  // namespace transport
}  // namespace i2p

#endif
