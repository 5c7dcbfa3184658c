#ifndef ROUTER_ROUTER_CONTEXT_H
#define ROUTER_ROUTER_CONTEXT_H

// The local router as one object: its keys and identity, its own signed
// record and the addresses in it, its reachability status, capabilities and
// bandwidth, the publishing of its record, and the "Router" thread on which
// the messages addressed to the router itself are handled. One instance
// exists, i2p::context.
//
// The implementation is split by concern: RouterContext.cpp (start-up, keys
// and key files), RouterRecord.cpp (the own record and its addresses),
// RouterStatus.cpp (status, caps, bandwidth, congestion), RouterPublish.cpp
// (publishing the record) and RouterThread.cpp (the service thread, the
// router-addressed messages and tunnel build records).
//
// Threads: start-up runs on the main thread before any other router thread
// exists. Afterwards the record is changed from the main thread, the
// transports' threads and the "Router" thread; every change of the record
// and its re-signing hold the record mutex. Single-word settings are atomics
// read without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "crypto/CryptoKey.h"
#include "crypto/Noise.h"
#include "crypto/X25519.h"
#include "data/LocalRouterInfo.h"
#include "data/PrivateKeys.h"
#include "garlic/Garlic.h"
#include "router/RouterServices.h"

namespace i2p {
namespace garlic {
class RouterIncomingRatchetSession;
}

class I2NPMessage;
class I2NPTunnelView;

// Files in the data folder.
inline constexpr char ROUTER_INFO[] = "router.info";
inline constexpr char ROUTER_KEYS[] = "router.keys";
inline constexpr char NTCP2_KEYS[] = "ntcp2.keys";
inline constexpr char SSU2_KEYS[] = "ssu2.keys";
// Where a router.keys that cannot be read is kept before new keys replace it.
inline constexpr char ROUTER_KEYS_BACKUP[] = "router.keys.bak";

// Publishing, in seconds unless noted.
constexpr int ROUTER_INFO_INITIAL_PUBLISH_INTERVAL = 10;
constexpr int ROUTER_INFO_PUBLISH_INTERVAL = 2340;
constexpr int ROUTER_INFO_PUBLISH_INTERVAL_VARIANCE = 105;
constexpr int ROUTER_INFO_CONFIRMATION_TIMEOUT = 1600;  // ms
constexpr int ROUTER_INFO_PUBLISH_HOP_LATENCY = 250;    // ms per hop when unmeasured
constexpr int ROUTER_INFO_PUBLISH_RETRY_TIMEOUT = 10000;  // ms
constexpr int ROUTER_INFO_MAX_PUBLISH_EXCLUDED_FLOODFILLS = 15;
constexpr int ROUTER_INFO_CONGESTION_UPDATE_INTERVAL = 660;
constexpr int ROUTER_INFO_CONGESTION_UPDATE_INTERVAL_VARIANCE = 130;
constexpr int ROUTER_INFO_CLEANUP_INTERVAL = 102;
// An unchanged record is re-signed at least this often.
constexpr uint64_t ROUTER_INFO_RESIGN_INTERVAL = 1800;
// Congestion levels in percent above which the record says D and E.
constexpr int CONGESTION_LEVEL_MEDIUM = 70;
constexpr int CONGESTION_LEVEL_HIGH = 90;

enum RouterStatus {
  eRouterStatusOK = 0,
  eRouterStatusFirewalled = 1,
  eRouterStatusUnknown = 2,
  eRouterStatusProxy = 3,
  eRouterStatusMesh = 4,
  eRouterStatusStan = 5
};

enum RouterError {
  eRouterErrorNone = 0,
  eRouterErrorClockSkew = 1,
  eRouterErrorOffline = 2,
  eRouterErrorSymmetricNAT = 3,
  eRouterErrorFullConeNAT = 4,
  eRouterErrorNoDescriptors = 5
};

extern const char* const ROUTER_STATUS_NAMES[];

// An option of the router's addresses whose text is not an IP address.
struct InvalidAddressOption {
  std::string name, value;
};
// The first of the address options (host, address4, address6,
// ntcp2.addressv6) that is set and does not parse; nothing when all are fine.
std::optional<InvalidAddressOption> FindInvalidAddressOption();

class RouterContext : public i2p::garlic::GarlicDestination {
 public:
  // The key files, byte for byte.
  struct NTCP2PrivateKeys {
    uint8_t staticPublicKey[32];
    uint8_t staticPrivateKey[32];
    uint8_t iv[16];
  };
  struct SSU2PrivateKeys {
    uint8_t staticPublicKey[32];
    uint8_t staticPrivateKey[32];
    uint8_t intro[32];
  };
  class RouterService;

  RouterContext();
  ~RouterContext() override;
  RouterContext(const RouterContext&) = delete;
  RouterContext& operator=(const RouterContext&) = delete;

  // Start-up: loads or creates the keys, the key files and the record. Ends
  // the process (status 1) when an address option is not an IP address.
  // False, with a critical line, when the router would run on an identity it
  // can't keep: router.keys can't be written, or an unreadable one can't be
  // moved aside. The start must not go on then.
  bool Init();

  // Keys. False (logged) when router.keys could not be written.
  bool SaveKeys();
  void NewNTCP2Keys();
  void NewSSU2Keys();
  // Built on first use, at most once.
  i2p::crypto::X25519Keys& GetNTCP2StaticKeys();
  i2p::crypto::X25519Keys& GetSSU2StaticKeys();
  // Null while the key record is absent.
  const uint8_t* GetNTCP2StaticPublicKey() const;
  const uint8_t* GetNTCP2IV() const;
  const uint8_t* GetSSU2StaticPublicKey() const;
  const uint8_t* GetSSU2IntroKey() const;
  const i2p::data::PrivateKeys& GetPrivateKeys() const { return m_Keys; }

  // GarlicDestination
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override {
    return m_Keys.GetPublic();
  }
  // With the router's own key, whatever type is preferred.
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const override;
  // Posted to the "Router" thread; dropped before Start.
  void SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) override;
  void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) override;
  // The router has no lease set.
  void SetLeaseSetUpdated(bool) override {}
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override { return nullptr; }
  // The tunnel manager's exploratory pool.
  std::shared_ptr<i2p::garlic::GarlicTunnelPool> GetTunnelPool() const override;
  // A message that a garlic clove delivered locally, to the dispatcher.
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override;
  bool HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len,
                              uint32_t msgID, i2p::garlic::ECIESX25519AEADRatchetSession* from) override;
  // The context as a garlic destination, not owned: the exploratory pool's.
  std::shared_ptr<i2p::garlic::GarlicDestination> GetSharedDestination();

  // The own record
  void UpdateRouterInfo();
  // Re-signs when the last signing is more than ROUTER_INFO_RESIGN_INTERVAL
  // before ts (seconds of network time).
  void UpdateTimestamp(uint64_t ts);
  std::shared_ptr<i2p::data::RouterInfo::Buffer> CopyRouterInfoBuffer() const;
  i2p::data::LocalRouterInfo& GetRouterInfo() { return m_RouterInfo; }
  // Does not own the record.
  std::shared_ptr<const i2p::data::RouterInfo> GetSharedRouterInfo() const;
  uint16_t SelectRandomPort() const;
  void UpdatePort(int port);
  void PublishNTCP2Address(int port, bool publish, bool v4, bool v6, bool mesh, int version);
  void PublishSSU2Address(int port, bool publish, bool v4, bool v6, int version);
  void UpdateNTCP2Keys();
  void UpdateSSU2Keys();
  // An external address at which a peer sees us.
  void UpdateAddress(const boost::asio::ip::address& host);
  void UpdateNTCP2V6Address(const boost::asio::ip::address& host);
  bool AddSSU2Introducer(const i2p::data::RouterInfo::Introducer& introducer, bool v4);
  bool RemoveSSU2Introducer(const i2p::data::IdentHash& h, bool v4);
  bool UpdateSSU2Introducer(const i2p::data::IdentHash& h, bool v4, uint32_t iTag, uint32_t iExp);
  void ClearSSU2Introducers(bool v4);
  void SetMTU(int mtu, bool v4);
  void SetSupportsV4(bool supportsV4);
  void SetSupportsV6(bool supportsV6);
  void SetSupportsMesh(bool supportsMesh, const boost::asio::ip::address_v6& host);
  bool SupportsV4() const { return m_RouterInfo.IsV4(); }
  bool SupportsV6() const { return m_RouterInfo.IsV6(); }
  bool SupportsMesh() const { return m_RouterInfo.IsMesh(); }
  void UpdateSSU2AddressCapsTesting(std::shared_ptr<i2p::data::RouterInfo::Address> address,
                                    bool testing);
  void UpdateSSU2AddressCapsIntroducer(std::shared_ptr<i2p::data::RouterInfo::Address> address,
                                       bool introducer);
  // Records of other routers are checked against the same id.
  void SetNetID(int netID);
  int GetNetID() const { return m_NetID; }
  void SetFamily(const std::string& family);
  std::string GetFamily() const;
  // The "caps" property of the own record.
  std::string GetCaps() const;

  // Status
  RouterStatus GetStatus() const { return m_Status; }
  RouterStatus GetStatusV6() const { return m_StatusV6; }
  void SetStatus(RouterStatus status);
  void SetStatusV6(RouterStatus status);
  RouterError GetError() const { return m_Error; }
  RouterError GetErrorV6() const { return m_ErrorV6; }
  void SetError(RouterError error) { m_Error = error; }
  void SetErrorV6(RouterError error) { m_ErrorV6 = error; }
  bool GetTesting() const { return m_Testing; }
  bool GetTestingV6() const { return m_TestingV6; }
  void SetTesting(bool testing);
  void SetTestingV6(bool testing);
  // The own caps say unreachable.
  bool IsUnreachable() const;
  bool IsLimitedConnectivity() const;
  void SetReachable(bool v4, bool v6);
  void SetUnreachable(bool v4, bool v6);
  void SetFloodfill(bool floodfill);
  bool IsFloodfill() const { return m_IsFloodfill; }
  void UpdateStats();
  void SetBandwidth(char type);
  void SetBandwidth(int limit);  // kB/s
  int GetBandwidthLimit() const { return static_cast<int>(m_BandwidthLimit.load()); }
  // The letter last set: K, L, M, N, O, P or X.
  char GetBandwidthClass() const { return m_BandwidthClass; }
  void SetShareRatio(int percents);
  int GetShareRatio() const { return m_ShareRatio; }
  uint64_t GetTransitBandwidthLimit() const { return (m_BandwidthLimit * m_ShareRatio) / 100; }
  void SetAcceptsTunnels(bool acceptsTunnels) { m_AcceptsTunnels = acceptsTunnels; }
  bool AcceptsTunnels() const { return m_AcceptsTunnels; }
  void SetHidden(bool hide) { m_IsHidden = hide; }
  bool IsHidden() const { return m_IsHidden; }
  int GetCongestionLevel(bool longTerm) const;
  void UpdateCongestion();
  uint64_t GetUptime() const;  // seconds since Init

  // The "Router" thread
  void Start();
  void Stop();
  // Transit build records, encrypted points at the ephemeral key after the
  // 16-byte prefix; 464 and 154 bytes of clear text into data. One thread
  // decrypts a record and then reads GetCurrentNoiseState before the next.
  bool DecryptTunnelBuildRecord(const uint8_t* encrypted, uint8_t* data);
  bool DecryptTunnelShortRequestRecord(const uint8_t* encrypted, uint8_t* data);
  const i2p::crypto::NoiseSymmetricState& GetCurrentNoiseState() const {
    return m_CurrentNoiseState;
  }

 private:
  friend class RouterContextTestAccess;

  // start-up and keys
  enum class LoadResult { eLoaded, eNoKeys, eFailed };
  LoadResult Load();
  bool CreateNewRouter();
  // own record
  void NewRouterInfo();
  void RunSaveTask();
  // publishing
  void ScheduleInitialPublish();
  void HandleInitialPublishTimer();
  void HandlePublishTimer();
  void HandlePublishResendTimer();
  void SchedulePublish();
  void SchedulePublishResend(int delay);  // ms
  // Milliseconds before the next attempt.
  int Publish();
  std::shared_ptr<I2NPMessage> CreateOwnDatabaseStore(uint32_t replyToken,
                                                      std::shared_ptr<const I2NPTunnelView> replyTunnel);
  void PostPublishResend();
  void HandleDeliveryStatus(std::shared_ptr<I2NPMessage> msg);
  void ScheduleCongestionUpdate();
  void ScheduleCleanup();
  // the "Router" thread
  void PostGarlicMessage(std::shared_ptr<I2NPMessage> msg);
  bool DecryptBuildRecord(const uint8_t* encrypted, uint8_t* data, size_t clearTextSize);

  i2p::data::LocalRouterInfo m_RouterInfo;
  i2p::data::PrivateKeys m_Keys;
  std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> m_Decryptor, m_TunnelBuildDecryptor;
  std::shared_ptr<i2p::garlic::RouterIncomingRatchetSession> m_IncomingSession;
  std::atomic<uint64_t> m_LastUpdateTime;  // seconds of network time
  std::atomic<bool> m_AcceptsTunnels, m_IsFloodfill;
  uint64_t m_StartupTime;  // monotonic seconds
  std::atomic<uint64_t> m_BandwidthLimit;  // kB/s
  std::atomic<char> m_BandwidthClass;
  std::atomic<int> m_ShareRatio;
  std::atomic<RouterStatus> m_Status, m_StatusV6;
  std::atomic<RouterError> m_Error, m_ErrorV6;
  std::atomic<bool> m_Testing, m_TestingV6;
  std::atomic<int> m_NetID;
  std::unique_ptr<NTCP2PrivateKeys> m_NTCP2Keys;
  std::unique_ptr<SSU2PrivateKeys> m_SSU2Keys;
  std::unique_ptr<i2p::crypto::X25519Keys> m_NTCP2StaticKeys, m_SSU2StaticKeys;
  std::mutex m_StaticKeysMutex;  // first use of the key-agreement objects
  i2p::crypto::NoiseSymmetricState m_InitialNoiseState, m_CurrentNoiseState;
  std::unique_ptr<RouterService> m_Service;
  IdentHashSet m_PublishExcluded;  // "Router" thread only
  uint32_t m_PublishReplyToken;    // "Router" thread only; 0 = none
  // Tells a publish timer's current wait from one it replaced whose
  // handler was already queued; "Router" thread only.
  uint64_t m_PublishTimerGeneration;
  std::atomic<bool> m_IsHidden;
  // Recursive: operations on the record are built from one another, and
  // each holds the mutex for its change and its re-signing.
  mutable std::recursive_mutex m_RouterInfoMutex;
  std::shared_ptr<i2p::data::RouterInfo::Buffer> m_PendingSave;
  std::mutex m_PendingSaveMutex;
  bool m_Saving;  // under m_PendingSaveMutex
};

extern RouterContext context;

}  // namespace i2p

#endif
