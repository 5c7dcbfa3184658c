// Tunnel build messages: the transit side's handlers of ShortTunnelBuild and
// VariableTunnelBuild requests, and the reading of a reply to one of our
// own builds. So that the parsers behind the AEAD are reached, the target
// encrypts one record from the input: a request record to the fixed test
// router's key (tests/router/vectors/router.keys, this process's router), or
// the replies of our own build's hops under their keys.
//
// Input: byte 0 the mode (0 short request, 1 long request, 2 reply), byte 1
// the record count as written into the payload, byte 2 the index of the
// record the target writes (requests) or which hops' replies it writes
// (reply: a bit per hop; the number of hops is byte 3 % 3 + 1), byte 3 as
// many bytes to cut from the end of the payload (requests); then the
// cleartext (154, 464 or 202 bytes a hop) and the other records' bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzTunnel.h"
#include "base/Config.h"
#include "base/FS.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/CryptoKey.h"
#include "crypto/Noise.h"
#include "crypto/Signature.h"
#include "crypto/X25519.h"
#include "data/NetworkSettings.h"
#include "data/PrivateKeys.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"

namespace {

using namespace i2p::tunnel;

constexpr int MAX_HOPS = 3;

struct Setup {
  Tunnels owner;
  TransitTunnels transit{owner};
  std::vector<i2p::data::PrivateKeys> hops;
};

Setup& Init() {
  static Setup* setup = [] {
    char dir[] = "/tmp/fuzz_transit_build.XXXXXX";
    FUZZ_CHECK(mkdtemp(dir));
    std::string data = std::string(dir) + "/data";
    i2p::data::SetCheckReserved(false);
    i2p::config::Init();
    const char* argv[] = {"vantro"};
    i2p::config::ParseCmdline(1, const_cast<char**>(argv), true);
    i2p::config::Finalize();
    i2p::fs::DetectDataDir(data);
    i2p::fs::Init();
    std::ifstream keys(std::string(VANTRO_SOURCE_DIR) + "/tests/router/vectors/router.keys", std::ios::binary);
    FUZZ_CHECK(keys.good());
    std::ofstream(data + "/router.keys", std::ios::binary) << keys.rdbuf();
    i2p::context.Init();
    fuzztunnel::InstallServices();
    auto* s = new Setup;
    for (int i = 0; i < MAX_HOPS; i++)
      s->hops.push_back(i2p::data::PrivateKeys::CreateRandomKeys(
          i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
          i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, false));
    return s;
  }();
  return *setup;
}

// A request record to our router, as its creator writes it.
void EncryptRequest(const uint8_t* clearText, size_t len, uint8_t* record) {
  const uint8_t* ourKey = i2p::context.GetIdentity()->GetEncryptionPublicKey();
  i2p::crypto::NoiseSymmetricState state;
  i2p::crypto::InitNoiseNState(state, ourKey);
  i2p::crypto::X25519Keys ephemeral;
  ephemeral.GenerateKeys();
  std::memcpy(record, i2p::context.GetIdentHash(), 16);
  std::memcpy(record + 16, ephemeral.GetPublicKey(), 32);
  state.MixHash(record + 16, 32);
  uint8_t shared[32];
  FUZZ_CHECK(ephemeral.Agree(ourKey, shared));
  state.MixKey(shared);
  FUZZ_CHECK(state.Encrypt(clearText, record + 48, len));
}

// Input bytes from pos, zeros once they run out.
void Take(const uint8_t*& pos, const uint8_t* end, uint8_t* out, size_t len) {
  size_t n = std::min(len, static_cast<size_t>(end - pos));
  std::memcpy(out, pos, n);
  std::memset(out + n, 0, len - n);
  pos += n;
}

void FuzzRequest(Setup& s, bool isShort, const uint8_t* pos, const uint8_t* end, uint8_t count, uint8_t index,
                 uint8_t cut) {
  size_t recordSize = isShort ? SHORT_TUNNEL_BUILD_RECORD_SIZE : TUNNEL_BUILD_RECORD_SIZE;
  size_t clearSize = isShort ? SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE : ECIES_BUILD_REQUEST_RECORD_CLEAR_TEXT_SIZE;
  uint8_t clearText[ECIES_BUILD_REQUEST_RECORD_CLEAR_TEXT_SIZE];
  Take(pos, end, clearText, clearSize);
  int numRecords = std::min<int>(count, MAX_NUM_RECORDS + 1);
  std::vector<uint8_t> payload(1 + numRecords * recordSize);
  payload[0] = count;
  Take(pos, end, payload.data() + 1, payload.size() - 1);
  if (index < numRecords) EncryptRequest(clearText, clearSize, payload.data() + 1 + index * recordSize);
  payload.resize(payload.size() - std::min<size_t>(cut, payload.size()));
  auto msg = i2p::CreateI2NPMessage(isShort ? i2p::eI2NPShortTunnelBuild : i2p::eI2NPVariableTunnelBuild,
                                    payload.data(), payload.size());
  if (!msg) return;
  if (isShort)
    s.transit.HandleShortTransitTunnelBuildMsg(std::move(msg));
  else
    s.transit.HandleVariableTransitTunnelBuildMsg(std::move(msg));
  // Nothing stays from one input to the next.
  s.transit.ManageTransitTunnels(i2p::util::GetSecondsSinceEpoch() + 10000);
}

void FuzzReply(Setup& s, const uint8_t* pos, const uint8_t* end, uint8_t count, uint8_t valid, int numHops) {
  TunnelPeers peers;
  for (int i = 0; i < numHops; i++) peers.push_back(s.hops[i].GetPublic());
  auto tunnel = std::make_shared<OutboundTunnel>(std::make_shared<TunnelConfig>(peers, 1, s.hops[0].GetPublic()->GetIdentHash()));
  tunnel->Build(1);
  auto config = tunnel->GetTunnelConfig();
  int numRecords = numHops <= 4 ? 4 : 8;
  std::vector<uint8_t> payload(1 + numRecords * SHORT_TUNNEL_BUILD_RECORD_SIZE);
  int i = 0;
  std::vector<std::vector<uint8_t> > replies;
  for (auto* hop = config->GetFirstHop(); hop; hop = hop->next, i++) {
    std::vector<uint8_t> reply(SHORT_RESPONSE_RECORD_CLEAR_TEXT_SIZE);
    Take(pos, end, reply.data(), reply.size());
    replies.push_back(std::move(reply));
  }
  Take(pos, end, payload.data() + 1, payload.size() - 1);
  uint8_t* records = payload.data() + 1;
  // Each hop writes its reply; the hops after it put their layers over it.
  i = 0;
  for (auto* hop = config->GetFirstHop(); hop; hop = hop->next, i++) {
    if (!(valid & (1 << i))) continue;
    auto* ecies = static_cast<ShortECIESTunnelHopConfig*>(hop);
    uint8_t nonce[12];
    BuildRecordNonce(hop->recordIndex, nonce);
    uint8_t* record = records + hop->recordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE;
    FUZZ_CHECK(i2p::crypto::AEADChaCha20Poly1305(replies[i].data(), replies[i].size(), ecies->m_H, 32,
                                                 hop->replyKey, nonce, record, SHORT_TUNNEL_BUILD_RECORD_SIZE,
                                                 true));
    for (auto* later = hop->next; later; later = later->next) later->DecryptRecord(records, hop->recordIndex);
  }
  payload[0] = count;
  bool built = tunnel->HandleTunnelBuildResponse(payload.data(), payload.size());
  FUZZ_CHECK(!built || tunnel->GetNumHops() == numHops);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  auto& s = Init();
  const uint8_t* pos = data + 4;
  const uint8_t* end = data + size;
  switch (data[0] % 3) {
    case 0:
      FuzzRequest(s, true, pos, end, data[1], data[2], data[3]);
      break;
    case 1:
      FuzzRequest(s, false, pos, end, data[1], data[2], data[3]);
      break;
    default:
      FuzzReply(s, pos, end, data[1], data[2], data[3] % MAX_HOPS + 1);
  }
  return 0;
}
