/*
 * Carries out the console's operations on the running router. Most of them forward directly to the
 * global object that owns the value. Those that name a local destination first turn base32 text
 * into an identity hash and look the destination up through FindDestination, then act on what it
 * returns. The implementation has no data members, so whatever it reports is read from the router
 * at the time of the call.
 */
#include "console/RouterControl.h"

#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/Base.h"
#include "base/Log.h"
#include "client/ClientContext.h"
#include "console/DaemonControl.h"
#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "data/Tag.h"
#include "destination/Destination.h"
#include "i18n/I18N.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace http {

namespace {

// An identity hash from its base32 text: all 32 bytes, or nothing.
bool DecodeHash(const std::string& b32, data::IdentHash& hash) { return hash.FromBase32(b32) == 32; }

// Returns null both for text that does not decode to a full hash and for a hash that belongs to no
// local destination. Callers cannot tell the two apart and report either as a missing destination.
std::shared_ptr<client::ClientDestination> FindDestination(const std::string& b32) {
  data::IdentHash hash;
  if (!DecodeHash(b32, hash)) return nullptr;
  return client::context.FindLocalDestination(hash);
}

class RouterControlImpl final : public RouterControl {
 public:
  void RunPeerTest() override { transport::transports.PeerTest(true, true); }
  void ReloadTunnelsConfig() override { client::context.ReloadConfig(); }
  bool AcceptsTransit() const override { return i2p::context.AcceptsTunnels(); }
  void SetAcceptsTransit(bool accept) override { i2p::context.SetAcceptsTunnels(accept); }
  int GracefulShutdownSecondsLeft() const override { return util::GracefulShutdownSecondsLeft(); }
  void StartGracefulShutdown() override { util::StartGracefulShutdown(); }
  void CancelGracefulShutdown() override { util::CancelGracefulShutdown(); }
  void StopNow() override { util::StopDaemonNow(); }
  int GetLogLevel() const override { return log::Logger().GetLogLevel(); }
  void SetLogLevel(const std::string& level) override {
    log::Logger().SetLogLevel(level);
    log::Logger().Reopen();
  }
  std::string GetLanguage() const override {
    auto language = client::context.GetLanguage();
    // No language object may be set yet; the empty string stands for that case.
    return language ? language->GetLanguage() : std::string();
  }
  void SetLanguage(const std::string& language) override { i18n::SetLanguage(language); }
  uint32_t GetMaxTransitTunnels() const override { return tunnel::tunnels.GetMaxNumTransitTunnels(); }
  void SetMaxTransitTunnels(uint32_t limit) override { tunnel::tunnels.SetMaxNumTransitTunnels(limit); }

  Outcome CloseStream(const std::string& b32, uint64_t streamID) override {
    auto destination = FindDestination(b32);
    if (!destination) return Outcome::eNoDestination;
    // Must come before the cast below, which keeps only the low 32 bits: id 4294967297 would
    // become 1 and close stream 1 instead. The destination is looked up first, so an unknown one
    // is reported as such even when the id is out of range.
    if (streamID > std::numeric_limits<uint32_t>::max()) return Outcome::eNotFound;
    return destination->DeleteStream(static_cast<uint32_t>(streamID)) ? Outcome::eDone : Outcome::eNotFound;
  }

  // Lease text that does not decode leaves leaseSet null and so ends as eNotFound, like a remote
  // whose lease set is not held. eDone means the expiry has been queued, not that it has already
  // run. The posted handler holds its own shared pointer, which keeps the lease set alive until
  // then.
  Outcome ExpireLeaseSet(const std::string& b32, const std::string& lease) override {
    auto destination = FindDestination(b32);
    if (!destination) return Outcome::eNoDestination;
    data::IdentHash remote;
    std::shared_ptr<data::LeaseSet> leaseSet;
    if (DecodeHash(lease, remote)) leaseSet = destination->FindLeaseSet(remote);
    if (!leaseSet) return Outcome::eNotFound;
    // The destination's thread reads the lease set's time; it changes there.
    boost::asio::post(destination->GetService(), [leaseSet] { leaseSet->ExpireLease(); });
    return Outcome::eDone;
  }

  // On false, base64 is left as the caller passed it.
  bool GetDestinationBase64(const std::string& b32, std::string& base64) const override {
    auto destination = FindDestination(b32);
    if (!destination || !destination->GetIdentity()) return false;
    base64 = destination->GetIdentity()->ToBase64();
    return true;
  }

  std::string SignAsDestination(const std::string& b32, const std::string& text) const override {
    auto destination = FindDestination(b32);
    if (!destination || !destination->GetIdentity()) return {};
    // The signature's length depends on the identity's signing key type, so the buffer is sized
    // from the identity before Sign writes into it.
    std::vector<uint8_t> signature(destination->GetIdentity()->GetSignatureLen());
    destination->Sign(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), signature.data());
    return data::ByteStreamToBase64(signature.data(), signature.size());
  }
};

}  // namespace

// The one instance is built at the first call and lives until the program ends, so callers may
// keep the reference.
RouterControl& RouterControlOfRouter() {
  static RouterControlImpl control;
  return control;
}

}  // namespace http
}  // namespace i2p
