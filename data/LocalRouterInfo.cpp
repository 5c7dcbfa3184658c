/*
 * Holds the router's own description in editable form and turns it into a signed record.
 * CreateBuffer refreshes the timestamp, writes the identity and the output of WriteToStream, signs
 * the bytes and puts them in place of the previous ones. Changes to caps, properties or
 * introducers alter only the state in memory and reach the record at the next CreateBuffer.
 * m_Mutex guards the properties and the introducer lists; WriteToStream holds it while it writes,
 * so the Write methods it calls must not lock it again.
 */
#include "data/LocalRouterInfo.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/Base.h"
#include "base/ByteOrder.h"
#include "base/Log.h"

namespace i2p {
namespace data {

namespace {

// WriteAddress puts one of these four in front of an address, chosen by transport and by whether
// the address is published.
constexpr uint8_t COST_NTCP2_PUBLISHED = 3;
constexpr uint8_t COST_NTCP2_NOT_PUBLISHED = 14;
constexpr uint8_t COST_SSU2_PUBLISHED = 8;
constexpr uint8_t COST_SSU2_NOT_PUBLISHED = 15;
constexpr int MAX_WRITTEN_MTU = 1500;  // the default, left out
constexpr size_t MAX_IDENTITY_LEN = 1024;
// The most a one-byte length prefix can tell.
constexpr size_t MAX_STRING_LEN = 255;
constexpr char PROPERTY_CAPS[] = "caps";

void WriteUInt16(uint16_t v, std::ostream& s) {
  uint8_t b[2];
  htobe16buf(b, v);
  s.write(reinterpret_cast<const char*>(b), 2);
}

// "4" and/or "6" for the families an address serves.
std::string FamilyLetters(const RouterInfo::Address& address) {
  // An IPv6 host counts even when the address does not say it serves IPv6. An address with neither
  // sign gets "4".
  bool v4 = address.IsV4(), v6 = address.IsV6() || address.host.is_v6();
  if (v4 && v6) return "46";
  return v6 ? "6" : "4";
}

}  // namespace

void LocalRouterInfo::SetProperty(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Properties.find(key);
  if (it != m_Properties.end())
    it->second.assign(value);
  else
    m_Properties.emplace(std::string(key), std::string(value));
}

void LocalRouterInfo::ClearProperties() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Properties.clear();
}

std::shared_ptr<RouterInfo::Buffer> LocalRouterInfo::NewBuffer() const {
  return std::make_shared<Buffer>();
}

std::shared_ptr<RouterInfo::Address> LocalRouterInfo::NewAddress() const {
  return std::make_shared<Address>();
}

std::shared_ptr<RouterInfo::Addresses> LocalRouterInfo::NewAddresses() const {
  return std::make_shared<Addresses>();
}

std::shared_ptr<const IdentityEx> LocalRouterInfo::NewIdentity(const uint8_t* buf,
                                                               size_t len) const {
  return std::make_shared<IdentityEx>(buf, len);
}

std::string LocalRouterInfo::GetProperty(const std::string& key) const {
  // The value is copied under the lock, so a later SetProperty cannot change it in the caller's
  // hands. A missing key and an empty value look the same.
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Properties.find(key);
  return it != m_Properties.end() ? it->second : std::string();
}

void LocalRouterInfo::DeleteProperty(const std::string& key) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Properties.erase(key);
}

void LocalRouterInfo::UpdateCaps(uint8_t caps) {
  // The bits and the "caps" property have to change together, because WriteToStream writes the
  // property and does not look at the bits.
  SetCaps(caps);
  UpdateCapsProperty();
}

bool LocalRouterInfo::UpdateCongestion(Congestion c) {
  // False means that nothing was touched. Otherwise the level is set first, since
  // UpdateCapsProperty reads it back for its last letter.
  if (c == GetCongestion()) return false;
  SetCongestion(c);
  UpdateCapsProperty();
  return true;
}

void LocalRouterInfo::UpdateFloodfillProperty(bool floodfill) {
  if (floodfill) {
    // Going through UpdateCaps gives or takes the letter 'f' along with the bit; the other bits
    // stay as they are.
    UpdateCaps(GetCaps() | eFloodfill);
    SetFloodfill();
  } else {
    UpdateCaps(GetCaps() & ~eFloodfill);
    ResetFloodfill();
  }
}

void LocalRouterInfo::UpdateCapsProperty() {
  // Class P is the extra-bandwidth bit alone and X both bandwidth bits; K, M
  // and N are never published.
  uint8_t caps = GetCaps();
  // The letters come in a fixed order: bandwidth, 'f', 'H', 'R', 'U', congestion. Floodfill with
  // both bandwidth bits, reachable and at medium congestion gives "XfRD"; the extra bit alone and
  // unreachable gives "PU"; no bits at all give "L". A floodfill without the extra bit is written
  // as 'O' even if the high bit is missing.
  std::string text;
  char extra = (caps & eHighBandwidth) ? 'X' : 'P';
  if (caps & eFloodfill) {
    text += (caps & eExtraBandwidth) ? extra : 'O';
    text += 'f';
  } else if (caps & eExtraBandwidth) {
    text += extra;
  } else {
    text += (caps & eHighBandwidth) ? 'O' : 'L';
  }
  if (caps & eHidden) text += 'H';
  if (caps & eReachable) text += 'R';
  if (caps & eUnreachable) text += 'U';
  switch (GetCongestion()) {
    case eMediumCongestion:
      text += 'D';
      break;
    case eHighCongestion:
      text += 'E';
      break;
    case eRejectAll:
      text += 'G';
      break;
    default:
      break;
  }
  // SetProperty locks m_Mutex, which is not recursive, so this method must not be called with the
  // lock held.
  SetProperty(PROPERTY_CAPS, text);
}

void LocalRouterInfo::WriteString(const std::string& str, std::ostream& s) const {
  // A longer string is cut without notice: 300 bytes are written as the prefix 255 and the first
  // 255 bytes. The prefix and the data must agree, or a reader would lose its place.
  size_t len = std::min(str.size(), MAX_STRING_LEN);
  uint8_t l = static_cast<uint8_t>(len);
  s.write(reinterpret_cast<const char*>(&l), 1);
  s.write(str.data(), len);
}

void LocalRouterInfo::WriteProperty(std::string_view key, std::string_view value,
                                    std::ostream& s) const {
  // Key and value each carry their own length byte, so "v" with "2" takes six bytes: 1, 'v', '=',
  // 1, '2', ';'.
  WriteString(std::string(key), s);
  s.put('=');
  WriteString(std::string(value), s);
  s.put(';');
}

void LocalRouterInfo::WriteAddress(const Address& address, std::ostream& s) const {
  uint8_t cost;
  if (address.IsNTCP2())
    cost = address.published ? COST_NTCP2_PUBLISHED : COST_NTCP2_NOT_PUBLISHED;
  else
    cost = address.published ? COST_SSU2_PUBLISHED : COST_SSU2_NOT_PUBLISHED;
  s.write(reinterpret_cast<const char*>(&cost), 1);
  uint8_t date[8];
  htobe64buf(date, address.date);
  s.write(reinterpret_cast<const char*>(date), 8);
  // Whatever is not NTCP2 is written as SSU2, here as in the choice of cost.
  WriteString(address.IsNTCP2() ? "NTCP2" : "SSU2", s);

  // options in ascending key order
  std::stringstream options;
  // Being published is not enough: without a host and a port the address is written like an
  // unpublished one, with family letters in place of the host. Its cost still follows the
  // published flag alone.
  bool usable = address.published && !address.host.is_unspecified() && address.port;
  std::string caps;
  if (address.IsNTCP2()) {
    if (!usable) caps = FamilyLetters(address);
  } else if (usable) {
    if (address.IsPeerTesting()) caps += 'B';
    if (address.IsIntroducer()) caps += 'C';
  } else {
    caps = FamilyLetters(address);
  }
  if (!caps.empty()) WriteProperty("caps", caps, options);
  if (usable) WriteProperty("host", address.host.to_string(), options);
  // For NTCP2, "i" goes only with a host and port; for SSU2 it is written in either case.
  if (address.IsNTCP2()) {
    if (usable) WriteProperty("i", address.i.ToBase64(16), options);
  } else {
    WriteProperty("i", address.i.ToBase64(32), options);
  }
  if (address.ssu && !address.ssu->introducers.empty()) {
    // only introducers with a tag are numbered
    const auto& introducers = address.ssu->introducers;
    // Three passes, because ascending key order wants the iexp keys first, then ih, then itag.
    // Each pass skips untagged entries in the same way, so an introducer has one number
    // throughout: tags 7, 0, 9 become itag0=7 and itag1=9. An entry without an expiry leaves out
    // its iexp but still uses up its number.
    int n = 0;
    for (const auto& it : introducers) {
      if (!it.iTag) continue;
      if (it.iExp) WriteProperty("iexp" + std::to_string(n), std::to_string(it.iExp), options);
      n++;
    }
    n = 0;
    for (const auto& it : introducers) {
      if (!it.iTag) continue;
      WriteProperty("ih" + std::to_string(n), it.iH.ToBase64(), options);
      n++;
    }
    n = 0;
    for (const auto& it : introducers) {
      if (!it.iTag) continue;
      WriteProperty("itag" + std::to_string(n), std::to_string(it.iTag), options);
      n++;
    }
  }
  if (address.ssu && address.ssu->mtu > 0 && address.ssu->mtu < MAX_WRITTEN_MTU)
    WriteProperty("mtu", std::to_string(address.ssu->mtu), options);
  if (usable) WriteProperty("port", std::to_string(address.port), options);
  // A value of 5 is written for NTCP2 only; an SSU2 address with 5 gets no "pq".
  if (address.v == 3 || address.v == 4 || (address.v == 5 && address.IsNTCP2()))
    WriteProperty("pq", std::to_string(address.v), options);
  WriteProperty("s", address.s.ToBase64(), options);
  WriteProperty("v", "2", options);

  // The options are collected aside because their total length has to stand in front of them.
  // WriteToStream does the same with the properties.
  std::string str = options.str();
  WriteUInt16(static_cast<uint16_t>(str.size()), s);
  s.write(str.data(), str.size());
}

void LocalRouterInfo::WriteToStream(std::ostream& s) const {
  auto addresses = GetAddresses();
  if (!addresses) return;
  // Held to the end, so neither the introducers that WriteAddress reads nor the properties can
  // change halfway through the record.
  std::lock_guard<std::mutex> l(m_Mutex);
  uint8_t ts[8];
  htobe64buf(ts, GetTimestamp());
  s.write(reinterpret_cast<const char*>(ts), 8);

  // an address that serves both families sits in two slots and is written once
  auto counted = [&addresses](int k) {
    // Compares pointers, not contents: two separate address objects with equal fields are both
    // written.
    const auto& a = (*addresses)[k];
    if (!a) return false;
    if (k == eNTCP2V6Idx && a == (*addresses)[eNTCP2V4Idx]) return false;
    if (k == eSSU2V6Idx && a == (*addresses)[eSSU2V4Idx]) return false;
    return true;
  };
  // The count and the writing loop ask the same lambda, so the number written agrees with the
  // addresses that follow it.
  uint8_t numAddresses = 0;
  for (int k = 0; k < eNumTransports; k++)
    if (counted(k)) numAddresses++;
  s.write(reinterpret_cast<const char*>(&numAddresses), 1);
  for (int k = 0; k < eNumTransports; k++)
    if (counted(k)) WriteAddress(*(*addresses)[k], s);

  // No peers are listed, but the format has a count byte here, so a zero is written.
  uint8_t numPeers = 0;
  s.write(reinterpret_cast<const char*>(&numPeers), 1);

  std::stringstream properties;
  for (const auto& [key, value] : m_Properties) WriteProperty(key, value, properties);
  std::string str = properties.str();
  WriteUInt16(static_cast<uint16_t>(str.size()), s);
  s.write(str.data(), str.size());
}

bool LocalRouterInfo::CreateBuffer(const PrivateKeys& privateKeys) {
  auto identity = privateKeys.GetPublic();
  if (!identity) return false;
  // Must come before WriteToStream, which puts the timestamp among the bytes to be signed.
  RefreshTimestamp();
  std::stringstream s;
  uint8_t ident[MAX_IDENTITY_LEN];
  size_t identLen = identity->ToBuffer(ident, sizeof(ident));
  s.write(reinterpret_cast<const char*>(ident), identLen);
  WriteToStream(s);
  std::string bytes = s.str();
  size_t len = bytes.size();
  // what the signer writes; for router keys the identity's signature length
  size_t total = len + privateKeys.GetSignatureLen();
  // The signature is counted before anything is copied, so the copy and the signing below fit the
  // buffer. A total equal to the limit is refused too. On refusal the previous record stays in
  // place, though the timestamp has already moved.
  if (total >= MAX_RI_BUFFER_SIZE) {
    LogPrint(eLogError, "RouterInfo: Our RouterInfo is too long ", total);
    return false;
  }
  // Signed aside: lookups for our own hash go on reading the previous bytes
  // until the new ones are whole.
  auto buffer = NewBuffer();
  std::memcpy(buffer->data(), bytes.data(), len);
  // Signs the first len bytes and writes the signature directly behind them in the same buffer.
  privateKeys.Sign(buffer->data(), static_cast<int>(len), buffer->data() + len);
  buffer->SetBufferLen(total);
  SetBuffer(std::move(buffer));
  return true;
}

bool LocalRouterInfo::AddSSU2Introducer(const Introducer& introducer, bool v4) {
  auto addresses = GetAddresses();
  const auto& addr = (*addresses)[v4 ? eSSU2V4Idx : eSSU2V6Idx];
  if (!addr || !addr->ssu) return false;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto& introducers = addr->ssu->introducers;
    // Duplicates are judged by tag, not by router: a second entry with the same iTag is refused,
    // while the same iH under another tag is added.
    for (const auto& it : introducers)
      if (it.iTag == introducer.iTag) return false;
    introducers.push_back(introducer);
  }
  // An introducer makes the transport count as reachable; RemoveSSU2Introducer takes this back
  // when the last one goes.
  SetReachableTransports(GetReachableTransports() | (addr->IsV4() ? eSSU2V4 : eSSU2V6));
  return true;
}

bool LocalRouterInfo::RemoveSSU2Introducer(const IdentHash& h, bool v4) {
  auto addresses = GetAddresses();
  const auto& addr = (*addresses)[v4 ? eSSU2V4Idx : eSSU2V6Idx];
  if (!addr || !addr->ssu) return false;
  bool empty;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto& introducers = addr->ssu->introducers;
    // Finds by router hash and removes the first match only, so a second entry of the same router
    // stays.
    auto it = std::find_if(introducers.begin(), introducers.end(),
                           [&h](const Introducer& i) { return i.iH == h; });
    if (it == introducers.end()) return false;
    introducers.erase(it);
    // Noted while the lock is still held, because another thread may change the list before it is
    // tested below.
    empty = introducers.empty();
  }
  if (empty) ExcludeReachableTransports(addr->IsV4() ? eSSU2V4 : eSSU2V6);
  return true;
}

bool LocalRouterInfo::UpdateSSU2Introducer(const IdentHash& h, bool v4, uint32_t iTag,
                                           uint32_t iExp) {
  auto addresses = GetAddresses();
  const auto& addr = (*addresses)[v4 ? eSSU2V4Idx : eSSU2V6Idx];
  if (!addr || !addr->ssu) return false;
  std::lock_guard<std::mutex> l(m_Mutex);
  // Changes the first match in place, so its position among the introducers stays the same.
  // Setting iTag to 0 keeps the entry in the list but makes WriteAddress leave it out.
  for (auto& it : addr->ssu->introducers) {
    if (it.iH == h) {
      it.iTag = iTag;
      it.iExp = iExp;
      return true;
    }
  }
  return false;
}

}  // namespace data
}  // namespace i2p
