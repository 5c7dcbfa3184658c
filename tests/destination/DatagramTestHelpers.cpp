/*
 * Writes datagrams of three versions byte by byte, wraps content as gzip members and runs the
 * fixture that feeds them to a datagram endpoint. The builders take identity, hash and signatures
 * from a real destination, so a test can alter the bytes before delivery. Receive wraps content
 * and hands it to the endpoint, whose receiver, made by Recorder, copies each delivery into a
 * vector the test inspects. SetUp must have run before Receive or RatchetFrom, as both use what it
 * creates.
 */
#include "DatagramTestHelpers.h"

#include <cstring>

#include "PoolTestHelpers.h"
#include "base/Gzip.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "garlic/GarlicClock.h"

namespace desttest {

Bytes IdentityBytes(const i2p::client::ClientDestination& d) {
  auto identity = d.GetIdentity();
  Bytes b(identity->GetFullLen());
  identity->ToBuffer(b.data(), b.size());
  return b;
}

namespace {

// The buffer gets the key's signature length first, because signing writes through a bare pointer.
Bytes Sign(const i2p::client::ClientDestination& d, const Bytes& data) {
  Bytes signature(d.GetPrivateKeys().GetSignatureLen());
  d.Sign(data.data(), static_cast<int>(data.size()), signature.data());
  return signature;
}

// The mapping is written into 1024 bytes of scratch space and cut to the length ToBuffer returns,
// so test options have to fit in that.
Bytes OptionsBytes(const i2p::util::Mapping& options) {
  Bytes b(1024);
  b.resize(options.ToBuffer(b.data(), b.size()));
  return b;
}

void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

}  // namespace

// Layout: identity, signature, payload. The signature covers the payload alone.
Bytes DatagramV1(const i2p::client::ClientDestination& d, const Bytes& payload) {
  Bytes b = IdentityBytes(d);
  Append(b, Sign(d, payload));
  Append(b, payload);
  return b;
}

// Layout: identity, two flag bytes, optional options, payload, signature. The signature covers the
// 32-byte identity hash followed by everything between identity and signature; that hash is signed
// but not sent as a field of its own.
Bytes DatagramV2(const i2p::client::ClientDestination& d, const Bytes& payload, const i2p::util::Mapping* options) {
  // The low four bits carry the version and 0x10 marks options: 0x10 | 0x02 = 0x12.
  Bytes body{0x00, static_cast<uint8_t>(options ? 0x12 : 0x02)};
  if (options) Append(body, OptionsBytes(*options));
  Append(body, payload);
  Bytes signedData(d.GetIdentHash().data(), d.GetIdentHash().data() + 32);
  Append(signedData, body);
  Bytes b = IdentityBytes(d);
  Append(b, body);
  Append(b, Sign(d, signedData));
  return b;
}

// Carries only the sender's hash, with neither full identity nor signature, so a test can name any
// hash as the sender.
Bytes DatagramV3(const i2p::data::IdentHash& from, const Bytes& payload, const i2p::util::Mapping* options) {
  Bytes b(from.data(), from.data() + 32);
  b.push_back(0x00);
  b.push_back(options ? 0x13 : 0x03);
  if (options) Append(b, OptionsBytes(*options));
  Append(b, payload);
  return b;
}

// The 64 spare bytes leave room for the gzip framing; the result is then cut to the length
// written. Empty content is passed as no pieces at all.
Bytes StoredMember(const Bytes& content) {
  Bytes out(content.size() + 64);
  i2p::data::GzipBuffers pieces;
  if (!content.empty()) pieces.emplace_back(content.data(), content.size());
  out.resize(i2p::data::GzipNoCompression(pieces, out.data(), out.size()));
  return out;
}

// The spare 1024 bytes cover content that grows instead of shrinking when deflated.
Bytes DeflatedMember(const Bytes& content) {
  i2p::data::GzipDeflator deflator;
  Bytes out(content.size() + 1024);
  out.resize(deflator.Deflate(content.data(), content.size(), out.data(), out.size()));
  return out;
}

// Values wrap modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, the sequence repeats only
// after 256 bytes, which exposes shifted or misplaced data.
Bytes Pattern(size_t len, uint8_t seed) {
  Bytes b(len);
  for (size_t i = 0; i < len; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// m_DestEncTypes is read here, so a derived fixture has to change it before calling this.
void DatagramFixture::SetUp() {
  InitDestinationTests();
  m_Dest = Make(4, m_DestEncTypes);
  m_Peer = Make();
  m_Endpoint = m_Dest->CreateDatagramDestination(false, i2p::datagram::eDatagramV1);
  m_Endpoint->SetReceiver(Recorder(m_Delivered), 0);
}

// Destinations are stopped before the drain, so handlers still queued run now, while m_Made keeps
// their destinations alive.
void DatagramFixture::TearDown() {
  i2p::garlic::SetGarlicClock(nullptr);
  for (auto& d : m_Made) d->Stop();
  m_Endpoint = nullptr;
  Drain(m_Io);
}

std::shared_ptr<TestDestination> DatagramFixture::Make(uint16_t cryptoType, const std::string& encTypes) {
  auto params = Params({{"i2cp.leaseSetEncType", encTypes.empty() ? std::to_string(cryptoType) : encTypes}});
  auto d = std::make_shared<TestDestination>(m_Io, DestinationKeys(cryptoType), false, &params);
  m_Made.push_back(d);
  return d;
}

// Goes through the ordinary store handler instead of placing the lease set directly: remote builds
// one from fresh tunnels, its bytes are wrapped in a store message with token 0, and the result is
// whatever into then finds under remote's hash.
std::shared_ptr<const i2p::data::LeaseSet> DatagramFixture::Cache(TestDestination& into, TestDestination& remote,
                                                                  int numLeases) {
  std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel> > tunnels;
  for (int i = 0; i < numLeases; i++) tunnels.push_back(tunneltest::Inbound(1));
  remote.CreateNewLeaseSet(tunnels);
  auto ls = remote.GetLeaseSetMt();
  auto payload = DatabaseStorePayload(remote.GetIdentHash(), ls->GetStoreType(), 0,
                                      Bytes(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen()));
  into.HandleDatabaseStoreMessage(payload.data(), payload.size(), nullptr);
  return into.FindLeaseSet(remote.GetIdentHash());
}

std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> DatagramFixture::RatchetFrom(const TestDestination& remote) {
  auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(m_Dest.get(), false);
  session->SetRemoteStaticKey(4, remote.GetEncryptionPublicKey(4));
  return session;
}

void DatagramFixture::Receive(uint8_t protocol, const Bytes& content, i2p::garlic::ECIESX25519AEADRatchetSession* from,
                              uint16_t fromPort, uint16_t toPort) {
  auto member = StoredMember(content);
  // A fatal assertion leaves only this function; the calling test goes on after it.
  ASSERT_FALSE(member.empty());
  m_Endpoint->HandleDataMessagePayload(fromPort, toPort, member.data(), member.size(), protocol, from);
}

// The lambda keeps a reference, so the vector must outlive the receiver. Payload and options are
// copied, so records stay valid after the callback returns.
i2p::datagram::Receiver DatagramFixture::Recorder(std::vector<Delivered>& into) {
  return [&into](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                 const i2p::util::Mapping* options) {
    Delivered d{from.GetIdentHash(), fromPort, toPort, Bytes(buf, buf + len), options != nullptr, {}};
    if (options)
      for (const auto& [k, v] : options->GetOptions()) d.options[k] = v;
    into.push_back(d);
  };
}

}  // namespace desttest
