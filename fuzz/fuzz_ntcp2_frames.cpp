// Decrypted NTCP2 data-phase frames from the network: the input is the
// payload of one frame, walked block by block by an established session
// whose host parses the RouterInfo blocks it is handed, and then sealed as
// the peer would and handed to the receive path, which takes a frame of one
// I2NP block apart in its own way.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "FuzzCommon.h"
#include "crypto/ChaCha20Poly1305.h"
#include "data/RouterInfo.h"
#include "transport/NTCP2Establisher.h"
#include "transport/NTCP2Session.h"
#include "transport/NTCP2SessionHost.h"

using i2p::transport::NTCP2LocalRouter;
using i2p::transport::NTCP2Session;

namespace {

class Host : public i2p::transport::NTCP2SessionHostWithAEAD {
 public:
  Host() {
    auto r = std::make_shared<NTCP2LocalRouter>();
    uint8_t priv[32];
    std::memset(priv, 0x10, sizeof(priv));
    r->staticKeys = std::make_shared<i2p::crypto::X25519Keys>(priv, nullptr);
    r->iv.fill(0x11);
    r->identHash.Fill(0x12);
    r->routerInfo = [] { return std::vector<uint8_t>(200, 'R'); };
    m_Local = r;
  }
  boost::asio::io_context& GetService() override { return service; }
  boost::asio::io_context& GetEstablisherService() override { return service; }
  std::mt19937& GetRng() override { return m_Rng; }
  std::mt19937& GetEstablisherRng() override { return m_Rng; }
  int GetVersion() const override { return 2; }
  std::shared_ptr<const NTCP2LocalRouter> GetLocalRouter() const override { return m_Local; }
  bool AddNTCP2Session(std::shared_ptr<NTCP2Session>, bool) override { return true; }
  void RemoveNTCP2Session(std::shared_ptr<NTCP2Session>) override {}
  std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override {
    auto ri = std::make_shared<i2p::data::RouterInfo>(buf, len);
    return ri->IsUnreachable() ? nullptr : ri;
  }
  void SetRouterUnreachable(const i2p::data::IdentHash&) override {}
  bool IsRouterDuplicated(const i2p::data::RouterInfo&) override { return false; }
  void MarkRouterDuplicated(const i2p::data::IdentHash&) override {}
  void AddBan(const boost::asio::ip::address&) override {}
  void PeerConnected(std::shared_ptr<NTCP2Session>) override {}
  void PeerDisconnected(std::shared_ptr<NTCP2Session>) override {}

  boost::asio::io_context service;

 private:
  std::mt19937 m_Rng{1};
  std::shared_ptr<const NTCP2LocalRouter> m_Local;
};

class FrameSession : public NTCP2Session {
 public:
  using NTCP2Session::NTCP2Session;
  using NTCP2Session::HandleReceivedFrame;
  using NTCP2Session::ProcessNextFrame;
  using NTCP2Session::StartDataPhase;
};

Host g_Host;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65519) return 0;
  auto session = std::make_shared<FrameSession>(g_Host);
  i2p::transport::NTCP2DataPhaseKeys keys;
  std::memset(&keys, 0x5A, sizeof(keys));
  // Only the posted start runs now: the session is established with its
  // keys, and the read it begins on the unopened socket fails afterwards.
  session->StartDataPhase(keys, true);
  g_Host.service.restart();
  g_Host.service.run_one();
  // The frame as the receive loop would hand it over.
  std::vector<uint8_t> frame(data, data + size);
  session->ProcessNextFrame(frame.data(), frame.size());
  // Alice receives with kba; the first frame has nonce 0.
  std::vector<uint8_t> sealed(size + 16);
  uint8_t nonce[12] = {0};
  if (i2p::crypto::AEADChaCha20Poly1305(data, size, nullptr, 0, keys.kba, nonce, sealed.data(), sealed.size(), true))
    session->HandleReceivedFrame(sealed.data(), sealed.size());
  session->Terminate();
  g_Host.service.restart();
  g_Host.service.poll();
  return 0;
}
