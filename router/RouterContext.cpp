// Start-up of the router context: the router's keys and identity, the key
// files of the two transports, and loading or creating the own record.

#include "router/RouterContext.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "data/NetworkSettings.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "router/RouterKeyFiles.h"
#include "router/RouterService.h"
#include "version.h"

namespace i2p {

// Entries stand in the numeric order of RouterStatus, from eRouterStatusOK = 0 ("OK") to
// eRouterStatusStan = 5 ("Stan"). A new status needs its name at the same position, and the
// header's declaration has no size that could reveal a missing one.
const char* const ROUTER_STATUS_NAMES[] = {"OK", "Firewalled", "Unknown", "Proxy", "Mesh", "Stan"};

RouterContext context;

// An empty value counts as not set and is skipped, and the search ends at the first bad one. With
// host empty and address4 set to "10.0.0", the result is {"address4", "10.0.0"} and address6 is
// not looked at. Host names fail too, since make_address does no lookup.
std::optional<InvalidAddressOption> FindInvalidAddressOption() {
  for (const char* name : {"host", "address4", "address6", "ntcp2.addressv6"}) {
    std::string value;
    i2p::config::GetOption(name, value);
    if (value.empty()) continue;
    boost::system::error_code ec;
    boost::asio::ip::make_address(value, ec);
    if (ec) return InvalidAddressOption{name, value};
  }
  return std::nullopt;
}

// Holds only start values: Init sets the start time, and Load takes the floodfill flag from a
// stored record.
RouterContext::RouterContext()
    : m_LastUpdateTime(0),
      m_AcceptsTunnels(true),
      m_IsFloodfill(false),
      m_StartupTime(0),
      m_BandwidthLimit(0),
      m_BandwidthClass('L'),
      m_ShareRatio(100),
      m_Status(eRouterStatusUnknown),
      m_StatusV6(eRouterStatusUnknown),
      m_Error(eRouterErrorNone),
      m_ErrorV6(eRouterErrorNone),
      m_Testing(false),
      m_TestingV6(false),
      m_NetID(i2p::data::DEFAULT_NETID),
      m_InitialNoiseState{},
      m_CurrentNoiseState{},
      m_PublishReplyToken(0),
      m_PublishTimerGeneration(0),
      m_IsHidden(false),
      m_Saving(false) {}

bool RouterContext::Init() {
  // Start-up failure of the configuration: nothing may have started yet.
  if (auto bad = FindInvalidAddressOption()) {
    LogPrint(eLogCritical, "Router: Option ", bad->name, " is not an IP address: ", bad->value);
    std::cerr << "norvad: Option " << bad->name << " is not an IP address: " << bad->value
              << std::endl;
    // The logger thread has not started: let it write what is queued.
    i2p::log::Logger().Start();
    i2p::log::Logger().Stop();
    // std::exit still runs the destructors of static objects, so context is destroyed here without
    // keys, decryptors or session.
    std::exit(EXIT_FAILURE);
  }
  // Only for choices no peer sees (a lease's expiry fudge, the NTP server);
  // what a peer can observe comes from the cryptographic source.
  std::srand(GetRng()() % 1000);
  // Monotonic time, so that setting the wall clock does not shift GetUptime.
  m_StartupTime = i2p::util::GetMonotonicSeconds();
  // eNoKeys stands both for an absent router.keys and for an unreadable one already moved aside,
  // so CreateNewRouter may write that path. eFailed must return before it gets there.
  switch (Load()) {
    case LoadResult::eFailed:
      return false;
    case LoadResult::eNoKeys:
      if (!CreateNewRouter()) return false;
      break;
    case LoadResult::eLoaded:
      break;
  }
  // The decryptors are made from m_Keys, so they have to wait until Load or CreateNewRouter has
  // settled which keys are used.
  m_Decryptor = m_Keys.CreateDecryptor(nullptr);
  m_TunnelBuildDecryptor = m_Keys.CreateDecryptor(nullptr);
  UpdateRouterInfo();
  // The Noise N pattern starts from the responder's static key, here the router's own encryption
  // key. The state must be ready before the session below is built from it.
  i2p::crypto::InitNoiseNState(m_InitialNoiseState, GetIdentity()->GetEncryptionPublicKey());
  m_IncomingSession =
      std::make_shared<i2p::garlic::RouterIncomingRatchetSession>(this, m_InitialNoiseState);
  return true;
}

RouterContext::LoadResult RouterContext::Load() {
  const std::string keysPath = i2p::fs::DataDirPath(ROUTER_KEYS);
  auto keys = ReadKeyFile(keysPath);
  if (!keys) return LoadResult::eNoKeys;
  // The length alone tells the formats apart: a file of exactly sizeof(Keys) bytes is copied as
  // the fixed legacy structure, and any other length goes through FromBuffer.
  if (keys->size() == sizeof(i2p::data::Keys)) {
    i2p::data::Keys legacy;
    std::memcpy(&legacy, keys->data(), sizeof(legacy));
    m_Keys = legacy;
  } else if (!m_Keys.FromBuffer(keys->data(), keys->size())) {
    // Not used as far as it could be read: the identity would not match the
    // key material. The file is kept, since it may be all that is left of
    // the router's identity: moved aside under a name no earlier copy has,
    // or, when that fails, left in place and the start given up, since new
    // keys would be written over it.
    m_Keys = i2p::data::PrivateKeys();
    std::string error;
    auto keptAs = MoveAside(keysPath, i2p::fs::DataDirPath(ROUTER_KEYS_BACKUP), error);
    if (!keptAs) {
      LogPrint(eLogCritical, "Router: ", ROUTER_KEYS, " of ", keys->size(),
               " bytes can't be read and can't be moved aside: ", error,
               ". Left in place, router not started");
      return LoadResult::eFailed;
    }
    LogPrint(eLogError, "Router: ", ROUTER_KEYS, " of ", keys->size(),
             " bytes can't be read. Kept as ", std::filesystem::path(*keptAs).filename().string(),
             ". Creating new");
    return LoadResult::eNoKeys;
  }

  std::shared_ptr<const i2p::data::IdentityEx> oldIdentity;
  // One obsolete type is enough: an Ed25519 signing key paired with an ElGamal encryption key is
  // replaced as well.
  if (m_Keys.GetPublic()->GetSigningKeyType() == i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1 ||
      m_Keys.GetPublic()->GetCryptoKeyType() == i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL) {
    LogPrint(eLogInfo, "Router: router keys are obsolete. Creating new");
    // Taken before m_Keys is overwritten. From here on a non-null oldIdentity also means that the
    // keys were replaced.
    oldIdentity = m_Keys.GetPublic();
    m_Keys = i2p::data::PrivateKeys::CreateRandomKeys(
        i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
        i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, false);
    if (!SaveKeys()) return LoadResult::eFailed;
  }

  // The structure consists of byte arrays only, so a valid file has 32 + 32 + 16 = 80 bytes. With
  // any other size m_NTCP2Keys stays null, and new keys are made below if the transport needs
  // them.
  if (auto ntcp2 = ReadKeyFile(i2p::fs::DataDirPath(NTCP2_KEYS));
      ntcp2 && ntcp2->size() == sizeof(NTCP2PrivateKeys)) {
    m_NTCP2Keys = std::make_unique<NTCP2PrivateKeys>();
    std::memcpy(m_NTCP2Keys.get(), ntcp2->data(), sizeof(NTCP2PrivateKeys));
  }
  // Same rule as for NTCP2, with 32 + 32 + 32 = 96 bytes.
  if (auto ssu2 = ReadKeyFile(i2p::fs::DataDirPath(SSU2_KEYS));
      ssu2 && ssu2->size() == sizeof(SSU2PrivateKeys)) {
    m_SSU2Keys = std::make_unique<SSU2PrivateKeys>();
    std::memcpy(m_SSU2Keys.get(), ssu2->data(), sizeof(SSU2PrivateKeys));
  }

  // A record signed by the replaced keys is still verified with them.
  m_RouterInfo.SetRouterIdentity(oldIdentity ? oldIdentity : GetIdentity());
  i2p::data::RouterInfo stored(i2p::fs::DataDirPath(ROUTER_INFO));
  // Asked of the record just read, this serves as the sign of an unusable file. The
  // IsUnreachable() further down is the context's own method and concerns the router's caps.
  if (stored.IsUnreachable()) {
    LogPrint(eLogError, ROUTER_INFO, " is malformed. Creating new");
    NewRouterInfo();
  } else {
    m_RouterInfo.Update(stored.GetBuffer(), stored.GetBufferLen());
    // Only after Update, which needs the old identity, and before the record is signed again with
    // the new keys.
    if (oldIdentity) m_RouterInfo.SetRouterIdentity(GetIdentity());
    m_IsFloodfill = m_RouterInfo.IsDeclaredFloodfill();
    m_RouterInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_VERSION, I2P_VERSION);
    m_RouterInfo.DeleteProperty("coreVersion");
  }

  // Reachability found in an earlier run is not carried over; both address families start as
  // reachable.
  if (IsUnreachable()) SetReachable(true, true);

  bool updated = false;
  bool ntcp2 = true, ssu2 = true, ygg = false;
  i2p::config::GetOption("ntcp2.enabled", ntcp2);
  i2p::config::GetOption("ssu2.enabled", ssu2);
  i2p::config::GetOption("meshnets.yggdrasil", ygg);
  // Yggdrasil needs the NTCP2 keys too, even with ntcp2.enabled off.
  if (ntcp2 || ygg) {
    if (!m_NTCP2Keys) NewNTCP2Keys();
    UpdateNTCP2Keys();
    updated = true;
  }
  if (ssu2) {
    if (!m_SSU2Keys) NewSSU2Keys();
    UpdateSSU2Keys();
    updated = true;
  }
  {
    std::lock_guard<std::recursive_mutex> l(m_RouterInfoMutex);
    if (m_RouterInfo.UpdateCongestion(i2p::data::RouterInfo::eLowCongestion)) updated = true;
  }
  // One signing covers all the changes above. If both transports and Yggdrasil are off and the
  // congestion level did not change, it is skipped here, and the UpdateRouterInfo call in Init
  // takes in the new version property.
  if (updated) UpdateRouterInfo();
  return LoadResult::eLoaded;
}

// The keys are saved first, so no record is created for an identity that could not be kept.
bool RouterContext::CreateNewRouter() {
  m_Keys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, false);
  if (!SaveKeys()) return false;
  NewRouterInfo();
  return true;
}

bool RouterContext::SaveKeys() {
  std::vector<uint8_t> buf(m_Keys.GetFullLen());
  size_t len = m_Keys.ToBuffer(buf.data(), buf.size());
  const std::string path = i2p::fs::DataDirPath(ROUTER_KEYS);
  if (WriteKeyFile(path, buf.data(), len)) return true;
  // An identity that is lost at the next start is worse than no start.
  LogPrint(eLogCritical, "Router: Can't write ", path, ". Router not started");
  return false;
}

// Key object and key record are built in locals and moved into the members together at the end.
void RouterContext::NewNTCP2Keys() {
  auto staticKeys = std::make_unique<i2p::crypto::X25519Keys>();
  staticKeys->GenerateKeys();
  auto keys = std::make_unique<NTCP2PrivateKeys>();
  std::memset(keys.get(), 0, sizeof(NTCP2PrivateKeys));
  std::memcpy(keys->staticPublicKey, staticKeys->GetPublicKey(), 32);
  staticKeys->GetPrivateKey(keys->staticPrivateKey);
  i2p::crypto::RandBytes(keys->iv, sizeof(keys->iv));
  WriteKeyFile(i2p::fs::DataDirPath(NTCP2_KEYS), reinterpret_cast<const uint8_t*>(keys.get()),
               sizeof(NTCP2PrivateKeys));
  // Locked only for the two moves. m_StaticKeysMutex is not recursive, so a caller must not hold
  // it; GetNTCP2StaticKeys releases it first.
  std::lock_guard<std::mutex> l(m_StaticKeysMutex);
  m_NTCP2StaticKeys = std::move(staticKeys);
  m_NTCP2Keys = std::move(keys);
}

// Works like NewNTCP2Keys, but the random part is a 32-byte intro key instead of a 16-byte iv.
void RouterContext::NewSSU2Keys() {
  auto staticKeys = std::make_unique<i2p::crypto::X25519Keys>();
  staticKeys->GenerateKeys();
  auto keys = std::make_unique<SSU2PrivateKeys>();
  std::memset(keys.get(), 0, sizeof(SSU2PrivateKeys));
  std::memcpy(keys->staticPublicKey, staticKeys->GetPublicKey(), 32);
  staticKeys->GetPrivateKey(keys->staticPrivateKey);
  i2p::crypto::RandBytes(keys->intro, sizeof(keys->intro));
  WriteKeyFile(i2p::fs::DataDirPath(SSU2_KEYS), reinterpret_cast<const uint8_t*>(keys.get()),
               sizeof(SSU2PrivateKeys));
  std::lock_guard<std::mutex> l(m_StaticKeysMutex);
  m_SSU2StaticKeys = std::move(staticKeys);
  m_SSU2Keys = std::move(keys);
}

// Load fills only m_NTCP2Keys, so after a start with a stored file the first call builds the
// object from that pair. With no pair either, NewNTCP2Keys creates both.
i2p::crypto::X25519Keys& RouterContext::GetNTCP2StaticKeys() {
  std::unique_lock<std::mutex> l(m_StaticKeysMutex);
  if (!m_NTCP2StaticKeys) {
    if (!m_NTCP2Keys) {
      l.unlock();
      NewNTCP2Keys();
      l.lock();
    }
    // Checked again because NewNTCP2Keys has already set the object; only a pair read from the
    // file still needs one built.
    if (!m_NTCP2StaticKeys)
      m_NTCP2StaticKeys = std::make_unique<i2p::crypto::X25519Keys>(m_NTCP2Keys->staticPrivateKey,
                                                                     m_NTCP2Keys->staticPublicKey);
  }
  return *m_NTCP2StaticKeys;
}

i2p::crypto::X25519Keys& RouterContext::GetSSU2StaticKeys() {
  std::unique_lock<std::mutex> l(m_StaticKeysMutex);
  if (!m_SSU2StaticKeys) {
    if (!m_SSU2Keys) {
      // NewSSU2Keys takes the same mutex and would deadlock if it were still held here.
      l.unlock();
      NewSSU2Keys();
      l.lock();
    }
    if (!m_SSU2StaticKeys)
      m_SSU2StaticKeys = std::make_unique<i2p::crypto::X25519Keys>(m_SSU2Keys->staticPrivateKey,
                                                                    m_SSU2Keys->staticPublicKey);
  }
  return *m_SSU2StaticKeys;
}

// Points into m_NTCP2Keys and is no copy, so it must not be used after NewNTCP2Keys has replaced
// that record.
const uint8_t* RouterContext::GetNTCP2StaticPublicKey() const {
  return m_NTCP2Keys ? m_NTCP2Keys->staticPublicKey : nullptr;
}

const uint8_t* RouterContext::GetNTCP2IV() const { return m_NTCP2Keys ? m_NTCP2Keys->iv : nullptr; }

const uint8_t* RouterContext::GetSSU2StaticPublicKey() const {
  return m_SSU2Keys ? m_SSU2Keys->staticPublicKey : nullptr;
}

const uint8_t* RouterContext::GetSSU2IntroKey() const {
  return m_SSU2Keys ? m_SSU2Keys->intro : nullptr;
}

// False until Init has created the decryptor.
bool RouterContext::Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t) const {
  return m_Decryptor ? m_Decryptor->Decrypt(encrypted, data) : false;
}

void RouterContext::SetNetID(int netID) {
  m_NetID = netID;
  // The qualified name is needed: a plain SetNetID would call this method again without end.
  i2p::data::SetNetID(netID);
}

// For example, with Init at 5000 and the clock now at 5090 the result is 90. Before Init the start
// time is 0, and the whole clock value comes back.
uint64_t RouterContext::GetUptime() const {
  return i2p::util::GetMonotonicSeconds() - m_StartupTime;
}

}  // namespace i2p
