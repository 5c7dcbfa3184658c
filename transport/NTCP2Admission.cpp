/*
 * Judges a peer's router record and returns the verdict as a value; apart from log lines it
 * changes nothing, so terminating, banning and marking are left to the caller. The first check
 * needs the received record alone, the second compares the held record with the live connection.
 * In both, the first test that fails decides, so the order of the tests settles which reason is
 * reported.
 */
#include "transport/NTCP2Admission.h"

#include <cstring>

#include "base/Log.h"
#include "base/NetUtil.h"

namespace i2p {
namespace transport {

namespace {

// The default reason goes with eClose, which sends no termination block. ban and markDuplicated
// stay false here; a caller that wants them sets them on the result.
NTCP2Admission Refuse(NTCP2Verdict verdict, NTCP2TerminationReason reason = eNTCP2NormalClose) {
  NTCP2Admission a;
  a.verdict = verdict;
  a.reason = reason;
  return a;
}

// Hosts of one router: IPv4 exactly, Yggdrasil by bytes 1 to 7, other IPv6
// by its /64 prefix (a router may use any address of its prefix).
bool SameNTCP2Host(const boost::asio::ip::address& published, const boost::asio::ip::address& endpoint) {
  // An IPv4 and an IPv6 address compare unequal here, and to_v6 below is reached with two IPv6
  // addresses only; it would throw on an IPv4 one.
  if (published.is_v4() || endpoint.is_v4()) return published == endpoint;
  auto a = published.to_v6().to_bytes(), b = endpoint.to_v6().to_bytes();
  if (i2p::util::net::IsYggdrasilAddress(endpoint)) return std::memcmp(a.data() + 1, b.data() + 1, 7) == 0;
  return std::memcmp(a.data(), b.data(), 8) == 0;
}

}  // namespace

NTCP2Admission CheckNTCP2RecordAsReceived(const i2p::data::RouterInfo& received, uint64_t nowMs,
                                          const std::string& endpoint) {
  if (received.IsUnreachable()) {
    LogPrint(eLogError, "NTCP2: RouterInfo verification failed in SessionConfirmed from ", endpoint);
    return Refuse(NTCP2Verdict::eTerminate, eNTCP2RouterInfoSignatureVerificationFail);
  }
  uint64_t ts = received.GetTimestamp();
  // Adding on the left avoids the unsigned wrap of nowMs - ts for a record dated ahead. A record
  // exactly 90 minutes old passes; one of 91 minutes is refused and logged as 5460 seconds.
  if (ts + NTCP2_ROUTERINFO_MAX_AGE_MS < nowMs) {
    LogPrint(eLogError, "NTCP2: RouterInfo is too old in SessionConfirmed for ", (nowMs - ts) / 1000,
             " seconds");
    return Refuse(NTCP2Verdict::eTerminate, eNTCP2Message3Error);
  }
  if (ts > nowMs + NTCP2_ROUTERINFO_MAX_FUTURE_MS) {
    LogPrint(eLogError, "NTCP2: RouterInfo is from future for ", (ts - nowMs) / 1000, " seconds");
    return Refuse(NTCP2Verdict::eTerminate, eNTCP2Message3Error);
  }
  // Both conditions are needed: version 957 is refused without high bandwidth but passes with it.
  if (received.GetVersion() < NTCP2_MIN_ROUTER_VERSION && !received.IsHighBandwidth()) {
    LogPrint(eLogInfo, "NTCP2: Router version ", received.GetVersion(), " is too old in SessionConfirmed");
    return Refuse(NTCP2Verdict::eTerminate, eNTCP2Banned);
  }
  // A default admission admits; its address is still null and is filled in by the second check.
  return {};
}

NTCP2Admission CheckNTCP2HeldRecord(const i2p::data::RouterInfo& received, const i2p::data::RouterInfo& held,
                                    const boost::asio::ip::address& endpoint, const uint8_t* staticKey,
                                    bool heldIsDuplicated) {
  // A record more than the allowed drift behind the one held is an old copy
  // that some other router is passing off as its own.
  bool older = received.GetTimestamp() + NTCP2_ROUTERINFO_MAX_FUTURE_MS < held.GetTimestamp();
  // A router already marked is refused before any address is looked at. For one not yet marked, an
  // old record matters only if the published host differs too, which sets markDuplicated below.
  if (older && heldIsDuplicated) return Refuse(NTCP2Verdict::eTerminate, eNTCP2Banned);

  std::shared_ptr<const i2p::data::RouterInfo::Address> addr;
  if (endpoint.is_v4())
    addr = held.GetNTCP2V4Address();
  else if (i2p::util::net::IsYggdrasilAddress(endpoint))
    addr = held.GetYggdrasilAddress();
  else
    addr = held.GetNTCP2V6Address();
  if (!addr) {
    LogPrint(eLogError, "NTCP2: Address not found in SessionConfirmed");
    return Refuse(NTCP2Verdict::eClose);
  }
  // An address that is not published skips the host comparison and is judged by its static key
  // alone.
  if (addr->IsPublishedNTCP2() && !SameNTCP2Host(addr->host, endpoint)) {
    NTCP2Admission a = Refuse(NTCP2Verdict::eTerminate, eNTCP2Banned);
    if (older)
      a.markDuplicated = true;
    else
      LogPrint(eLogInfo, "NTCP2: Host mismatch between published address ", addr->host,
               " and actual endpoint ", endpoint);
    a.address = addr;
    return a;
  }
  if (std::memcmp(addr->s, staticKey, 32) != 0) {
    LogPrint(eLogError, "NTCP2: Wrong static key in SessionConfirmed");
    NTCP2Admission a = Refuse(NTCP2Verdict::eClose);
    // A wrong key brings a ban only when the address is published; otherwise the connection is
    // just closed.
    a.ban = addr->published;
    a.address = addr;
    return a;
  }
  NTCP2Admission a;
  a.address = addr;
  return a;
}

}  // namespace transport
}  // namespace i2p
