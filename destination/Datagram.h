#ifndef DESTINATION_DATAGRAM_H
#define DESTINATION_DATAGRAM_H

// The datagram endpoint of one client destination: repliable datagrams in
// three versions and raw datagrams, each the content of the gzip member of a
// Data message whose header carries the ports and the protocol (17 repliable
// version 1, 18 raw, 19 version 2, 20 version 3). Outgoing datagrams go
// through the DatagramSession of their remote; incoming ones are inflated,
// their sender authenticated (by signature, or for a sender reached over a
// ratchet session by the static key of its lease set), and handed to the
// receiver registered for the destination port. A raw datagram that opened
// a ratchet session is answered with the session's reply, or its sender
// could send nothing more.
//
// Threads: receiving and CleanUp run on the owner's thread. Senders call from
// any thread; building a datagram uses the endpoint's scratch buffers and
// encoder, so one lock serialises all building on the endpoint. The sessions
// table, the receivers and the raw receivers each have their own mutex, never
// two held together, none held while a session sends or a receiver runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/Gzip.h"
#include "base/Mapping.h"
#include "base/MemoryPool.h"
#include "data/Identity.h"
#include "data/Tag.h"
#include "destination/DataEndpoints.h"
#include "destination/DatagramSession.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace data {
class LeaseSet;
}
namespace client {
class ClientDestination;
}

namespace datagram {

constexpr size_t MAX_DATAGRAM_SIZE = 32768;        // bytes a received member inflates into
constexpr size_t DATAGRAM2_MIN_SIZE = 433;         // a version 2 datagram of 432 bytes or less is refused
constexpr size_t DATAGRAM3_HEADER_SIZE = 34;       // hash and flags
constexpr size_t MAX_DATAGRAM3_OPTIONS_SIZE = 256;
constexpr uint8_t DATAGRAM_FLAGS_VERSION_MASK = 0x0F;
constexpr uint8_t DATAGRAM_FLAG_OPTIONS = 0x10;
constexpr uint8_t DATAGRAM_FLAG_OFFLINE_SIGNATURE = 0x20;
// Ratchet receive tags made ahead for a destination with datagrams, unless
// configured: datagram peers send in bursts over one session.
constexpr int DATAGRAM_NUM_RATCHET_INBOUND_TAGS = 800;

// (sender, source port, destination port, payload, length, options or null);
// the options live only during the call.
using Receiver = std::function<void(const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                    const uint8_t* buf, size_t len, const util::Mapping* options)>;
using RawReceiver = std::function<void(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len)>;

// Whether session's remote static key is the X25519 key of ls; a lease set
// without such a key does not match.
bool IsStaticKeyOf(const data::LeaseSet& ls, const garlic::ECIESX25519AEADRatchetSession& session);

class DatagramDestination {
 public:
  DatagramDestination(std::shared_ptr<client::ClientDestination> owner, bool gzip, DatagramVersion version);
  virtual ~DatagramDestination();
  DatagramDestination(const DatagramDestination&) = delete;
  DatagramDestination& operator=(const DatagramDestination&) = delete;

  // Each sends at once (the session's queue is flushed).
  void SendDatagramTo(const uint8_t* payload, size_t len, const data::IdentHash& ident, uint16_t fromPort,
                      uint16_t toPort);
  void SendRawDatagramTo(const uint8_t* payload, size_t len, const data::IdentHash& ident, uint16_t fromPort,
                         uint16_t toPort);
  // Queue one datagram on session (nothing for a null session). Virtual
  // for endpoints that stand in for the network in tests.
  virtual void SendDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload, size_t len,
                            uint16_t fromPort, uint16_t toPort, const util::Mapping* options);
  virtual void SendRawDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload, size_t len,
                               uint16_t fromPort, uint16_t toPort);
  virtual void FlushSendQueue(std::shared_ptr<DatagramSession> session);

  std::shared_ptr<DatagramSession> GetSession(const data::IdentHash& ident) { return ObtainSession(ident); }
  std::shared_ptr<DatagramSession> ObtainSession(const data::IdentHash& ident);
  std::shared_ptr<DatagramSession> FindSession(const data::IdentHash& ident) const;
  std::shared_ptr<DatagramSession::Info> GetInfoForRemote(const data::IdentHash& remote) const;

  // On the owner's thread; protocol 17 to 20, from null unless the garlic
  // came over a ratchet session.
  virtual void HandleDataMessagePayload(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                        uint8_t protocolType, garlic::ECIESX25519AEADRatchetSession* from);
  // During a receiver's call: the ratchet session the datagram came over, or
  // null. Raw receivers that must know the sender check it against the lease
  // set they expect (IsStaticKeyOf).
  garlic::ECIESX25519AEADRatchetSession* GetReceivingSession() const { return m_ReceivingSession; }

  // Port 0 registers only the default; the first receiver registered becomes
  // the default for every port without one.
  void SetReceiver(const Receiver& receiver, uint16_t port);
  void ResetReceiver(uint16_t port);
  void SetRawReceiver(const RawReceiver& receiver, uint16_t port);
  void ResetRawReceiver(uint16_t port);

  // Drops sessions unused for 10 minutes (owner's clean-up).
  void CleanUp();
  size_t GetNumSessions() const;

 private:
  using Pieces = data::GzipBuffers;

  void HandleDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                      garlic::ECIESX25519AEADRatchetSession* from);
  void HandleDatagram2(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                       garlic::ECIESX25519AEADRatchetSession* from);
  void HandleDatagram3(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                       garlic::ECIESX25519AEADRatchetSession* from);
  void HandleRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                         garlic::ECIESX25519AEADRatchetSession* from);
  // The sender's lease set when from is given and the owner has it; false
  // (logged with what) when its key differs from from's.
  bool CheckLeaseSetKey(const data::IdentityEx& identity, garlic::ECIESX25519AEADRatchetSession* from,
                        const char* what, std::shared_ptr<const data::LeaseSet>& ls, bool& authenticated);
  bool ReadOptions(bool hasOptions, const uint8_t* buf, size_t len, size_t& offset, const char* kind);
  void Deliver(const data::IdentityEx& identity, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
               size_t len, const util::Mapping* options, const char* noReceiver);
  Receiver FindReceiver(uint16_t port);
  RawReceiver FindRawReceiver(uint16_t port);
  void BuildDatagram(const std::shared_ptr<DatagramSession>& session, const uint8_t* payload, size_t len,
                     uint16_t fromPort, uint16_t toPort, const util::Mapping* options);
  std::shared_ptr<I2NPMessage> CreateDataMessage(const Pieces& pieces, uint16_t fromPort, uint16_t toPort,
                                                 uint8_t protocolType, bool checksum);

  using MessageBuffer = I2NPMessageBuffer<I2NP_MAX_MESSAGE_SIZE>;

  std::shared_ptr<client::ClientDestination> m_Owner;
  mutable std::mutex m_SessionsMutex;
  std::unordered_map<data::IdentHash, std::shared_ptr<DatagramSession> > m_Sessions;
  Receiver m_DefaultReceiver;
  RawReceiver m_DefaultRawReceiver;
  uint16_t m_DefaultReceiverPort = 0;
  uint16_t m_DefaultRawReceiverPort = 0;
  std::mutex m_ReceiversMutex;
  std::mutex m_RawReceiversMutex;
  std::unordered_map<uint16_t, Receiver> m_ReceiversByPorts;
  std::unordered_map<uint16_t, RawReceiver> m_RawReceiversByPorts;
  bool m_Gzip;
  DatagramVersion m_Version;
  data::GzipInflator m_Inflator;
  std::unique_ptr<data::GzipDeflator> m_Deflator;
  util::Mapping m_LastOptions;
  garlic::ECIESX25519AEADRatchetSession* m_ReceivingSession = nullptr;
  std::vector<uint8_t> m_From;       // own identity, serialised once
  std::vector<uint8_t> m_Signature;  // scratch for every signature
  std::vector<uint8_t> m_Inflated;   // scratch for every received member
  std::mutex m_BuildMutex;
  // Shared with the messages it hands out, which may outlive the endpoint.
  std::shared_ptr<util::MemoryPoolMt<MessageBuffer> > m_I2NPMsgsPool;
};

}  // namespace datagram
}  // namespace i2p

#endif
