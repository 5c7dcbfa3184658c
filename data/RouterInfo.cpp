#include "data/RouterInfo.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "data/Family.h"
#include "data/NetworkSettings.h"

namespace i2p {
namespace data {

namespace {

constexpr size_t MIN_RI_FILE_SIZE = 40;
constexpr int MIN_PEER_TEST_VERSION = 962;  // older SSU2 peers test badly
constexpr size_t MAX_HOST_TEXT_LEN = 64;
constexpr size_t INTRODUCERS_RESERVE = 3;
constexpr int MAX_INTRODUCER_INDEX = 9;
constexpr char PROPERTY_CAPS[] = "caps";

// Decimal conversion with the reason of a failure, as the system words it.
template <typename T>
bool FromChars(std::string_view value, T& out, std::string& error) {
  T v{};
  auto res = std::from_chars(value.data(), value.data() + value.size(), v);
  if (res.ec != std::errc()) {
    error = std::make_error_code(res.ec).message();
    return false;
  }
  out = v;
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::atomic<RouterProfileGetter> g_ProfileGetter{nullptr};

}  // namespace

void SetRouterProfileGetter(RouterProfileGetter getter) { g_ProfileGetter.store(getter); }

RouterInfo::Buffer::Buffer(const uint8_t* buf, size_t len) {
  m_BufferLen = len < size() ? len : size();
  if (m_BufferLen) std::memcpy(data(), buf, m_BufferLen);
}

RouterInfo::Buffer& RouterInfo::Buffer::operator=(const Buffer& other) {
  if (this != &other) {
    m_BufferLen = other.m_BufferLen;
    std::memcpy(data(), other.data(), m_BufferLen);
  }
  return *this;
}

RouterInfo::RouterInfo() : RouterInfo(std::make_shared<Addresses>()) {}

RouterInfo::RouterInfo(std::shared_ptr<Addresses> addresses)
    : m_FamilyID(0),
      m_Timestamp(0),
      m_IsUpdated(false),
      m_IsUnreachable(false),
      m_IsFloodfill(false),
      m_IsBufferScheduledToDelete(false),
      m_SupportedTransports(0),
      m_ReachableTransports(0),
      m_PublishedTransports(0),
      m_Caps(0),
      m_BandwidthCap(0),
      m_Version(0),
      m_Congestion(eLowCongestion) {
  m_Addresses.store(std::move(addresses));
}

RouterInfo::RouterInfo(const uint8_t* buf, size_t len)
    : RouterInfo(NewRouterInfoBuffer(buf, len), len) {}

RouterInfo::RouterInfo(std::shared_ptr<Buffer>&& buf, size_t len)
    : RouterInfo(NewRouterInfoAddresses()) {
  m_IsUpdated = true;
  if (len > MAX_RI_BUFFER_SIZE) {
    LogPrint(eLogError, "RouterInfo: Buffer is too long ", len, ". Ignored");
    m_IsUnreachable = true;
    return;
  }
  m_Buffer = std::move(buf);
  if (m_Buffer) m_Buffer->SetBufferLen(len);
  ReadFromBuffer(true);
}

RouterInfo::RouterInfo(const std::string& fullPath) : RouterInfo(NewRouterInfoAddresses()) {
  m_Buffer = NewBuffer();
  ReadFromFile(fullPath);
}

RouterInfo::~RouterInfo() = default;

void RouterInfo::SetProperty(std::string_view, std::string_view) {}

void RouterInfo::ClearProperties() {}

std::shared_ptr<RouterInfo::Buffer> RouterInfo::NewBuffer() const { return NewRouterInfoBuffer(); }

std::shared_ptr<RouterInfo::Address> RouterInfo::NewAddress() const {
  return NewRouterInfoAddress();
}

std::shared_ptr<RouterInfo::Addresses> RouterInfo::NewAddresses() const {
  return NewRouterInfoAddresses();
}

std::shared_ptr<const IdentityEx> RouterInfo::NewIdentity(const uint8_t* buf, size_t len) const {
  return i2p::data::NewIdentity(buf, len);
}

bool RouterInfo::ReadFromFile(const std::string& fullPath) {
  if (!LoadFile(fullPath)) {
    m_IsUnreachable = true;
    return false;
  }
  return ReadFromBuffer(false);
}

bool RouterInfo::LoadFile(const std::string& fullPath) {
  std::ifstream s(fullPath, std::ifstream::binary);
  if (!s.is_open()) {
    LogPrint(eLogError, "RouterInfo: Can't open file ", fullPath);
    return false;
  }
  s.seekg(0, std::ios::end);
  std::streamoff size = s.tellg();
  if (size < static_cast<std::streamoff>(MIN_RI_FILE_SIZE) ||
      size > static_cast<std::streamoff>(MAX_RI_BUFFER_SIZE)) {
    LogPrint(eLogError, "RouterInfo: File ", fullPath, " is malformed");
    return false;
  }
  s.seekg(0, std::ios::beg);
  if (!m_Buffer) m_Buffer = NewBuffer();
  s.read(reinterpret_cast<char*>(m_Buffer->data()), size);
  if (s.gcount() != size) {  // the file shrank under us
    LogPrint(eLogError, "RouterInfo: File ", fullPath, " is malformed");
    m_Buffer->SetBufferLen(0);
    return false;
  }
  m_Buffer->SetBufferLen(size);
  return true;
}

const uint8_t* RouterInfo::LoadBuffer(const std::string& fullPath) {
  if (!m_Buffer) {
    if (!LoadFile(fullPath)) return nullptr;
    LogPrint(eLogDebug, "RouterInfo: Buffer for ",
             m_RouterIdentity ? GetIdentHashAbbreviation(GetIdentHash()) : std::string(),
             " loaded from file");
  }
  return m_Buffer->data();
}

bool RouterInfo::ReadFromBuffer(bool verifySignature) {
  if (!m_Buffer) {
    m_IsUnreachable = true;
    return false;
  }
  const uint8_t* buf = m_Buffer->data();
  size_t len = m_Buffer->GetBufferLen();
  m_RouterIdentity = NewIdentity(buf, len);
  size_t identityLen = m_RouterIdentity->GetFullLen();
  if (identityLen >= len) {
    LogPrint(eLogError, "RouterInfo: Identity length ", identityLen, " exceeds buffer size ", len);
    m_IsUnreachable = true;
    return false;
  }
  if (verifySignature) {
    if (m_RouterIdentity->IsRSA()) {
      LogPrint(eLogError, "RouterInfo: RSA signature type is not allowed");
      m_IsUnreachable = true;
      return false;
    }
    size_t signatureLen = m_RouterIdentity->GetSignatureLen();
    if (len < signatureLen ||
        !m_RouterIdentity->Verify(buf, len - signatureLen, buf + len - signatureLen)) {
      LogPrint(eLogError, "RouterInfo: Signature verification failed");
      m_IsUnreachable = true;
      return false;
    }
  }
  if (!ReadFromBuffer(buf + identityLen, len - identityLen)) {
    LogPrint(eLogError, "RouterInfo: Malformed message");
    m_IsUnreachable = true;
    return false;
  }
  return true;
}

bool RouterInfo::ReadFromBuffer(const uint8_t* buf, size_t len) {
  if (len < 9) return false;
  m_Caps = 0;
  m_Congestion = eLowCongestion;
  m_Timestamp = bufbe64toh(buf);
  auto addresses = NewAddresses();
  size_t numAddresses = buf[8];
  size_t pos = 9;
  for (size_t n = 0; n < numAddresses; n++) {
    if (len - pos < 10) return false;  // cost, date, style length
    auto address = NewAddress();
    pos++;  // the cost is not kept
    address->date = bufbe64toh(buf + pos);
    pos += 8;
    auto [style, styleLen] = ExtractString(buf + pos, len - pos);
    pos += styleLen;
    if (StartsWith(style, "NTCP")) {
      address->transportStyle = eTransportNTCP2;
    } else if (StartsWith(style, "SSU")) {
      address->transportStyle = eTransportSSU2;
      address->ssu = std::make_unique<SSUExt>();
    } else {
      address->transportStyle = eTransportUnknown;
    }
    address->caps = 0;
    address->port = 0;
    if (len - pos < 2) return false;
    size_t size = bufbe16toh(buf + pos);
    pos += 2;
    if (pos + size >= len) return false;
    if (address->transportStyle == eTransportUnknown) {
      pos += size;
      continue;
    }
    bool isHost = false, isIntroKey = false, isStaticKey = false, isV2 = false;
    size_t consumed = 0;
    while (consumed < size) {
      auto [key, value, used] = ExtractParam(buf + pos, len - pos);
      if (!used) break;
      pos += used;
      consumed += used;
      if (key.empty()) continue;
      ReadAddressOption(*address, key, value, isHost, isIntroKey, isStaticKey, isV2);
    }
    uint8_t supported = AcceptAddress(*address, isHost, isIntroKey, isStaticKey, isV2);
    if (supported) {
      // the first address of a transport wins
      if (!(m_SupportedTransports & supported)) {
        for (int k = 0; k < eNumTransports; k++)
          if (supported & (1 << k)) (*addresses)[k] = address;
      }
      m_SupportedTransports |= supported;
    }
  }
  m_ReachableTransports |= m_PublishedTransports.load();
  m_Addresses.store(addresses);

  // peers are not used
  if (len - pos < 1) return false;
  pos += 1 + 32 * static_cast<size_t>(buf[pos]);
  if (pos > len || len - pos < 2) return false;
  m_Version = 0;
  size_t size = bufbe16toh(buf + pos);
  pos += 2;
  if (pos + size > len) return false;
  bool isNetId = false;
  std::string family;
  size_t consumed = 0;
  while (consumed < size) {
    auto [key, value, used] = ExtractParam(buf + pos, len - pos);
    if (!used) break;
    pos += used;
    consumed += used;
    if (key.empty()) continue;
    SetProperty(key, value);
    if (key == PROPERTY_CAPS) {
      ExtractCaps(value);
      m_IsFloodfill = (m_Caps & eFloodfill) != 0;
    } else if (key == ROUTER_INFO_PROPERTY_VERSION) {
      ReadVersion(value, *addresses);
    } else if (key == ROUTER_INFO_PROPERTY_NETID) {
      isNetId = true;
      int netID = 0;
      std::string error;
      if (!FromChars(value, netID, error) || netID != GetNetID()) {
        LogPrint(eLogError, "RouterInfo: Unexpected ", ROUTER_INFO_PROPERTY_NETID, "=", value);
        m_IsUnreachable = true;
      }
    } else if (key == ROUTER_INFO_PROPERTY_FAMILY) {
      family.assign(value);
      for (auto& c : family) c = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    } else if (key == ROUTER_INFO_PROPERTY_FAMILY_SIG) {
      const auto& families = GetFamilies();
      if (m_RouterIdentity && families.VerifyFamily(family, GetIdentHash(), value)) {
        m_FamilyID = families.GetFamilyID(family);
      } else {
        LogPrint(eLogWarning, "RouterInfo: Family ", family, " signature verification failed");
        m_IsUnreachable = true;
      }
    }
  }
  if (!m_SupportedTransports || !isNetId || !m_Version) m_IsUnreachable = true;
  return true;
}

void RouterInfo::ReadAddressOption(Address& address, std::string_view key, std::string_view value,
                                   bool& isHost, bool& isIntroKey, bool& isStaticKey,
                                   bool& isV2) const {
  std::string error;
  if (key == "host") {
    if (value.empty() || value.size() >= MAX_HOST_TEXT_LEN ||
        value.find('\0') != std::string_view::npos)
      return;
    char text[MAX_HOST_TEXT_LEN];
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = 0;
    boost::system::error_code ec;
    auto host = boost::asio::ip::make_address(text, ec);
    if (ec || host.is_unspecified()) return;
    address.host = host;
    if (IsInReservedRange(host) && !i2p::util::net::IsYggdrasilAddress(host))
      address.transportStyle = eTransportUnknown;  // not stored
    else
      isHost = true;
  } else if (key == "port") {
    int port = 0;
    if (FromChars(value, port, error))
      address.port = port;
    else
      LogPrint(eLogWarning, "RouterInfo: 'port' conversion error: ", error);
  } else if (key == "mtu") {
    if (!address.ssu) {
      LogPrint(eLogWarning, "RouterInfo: Unexpected field 'mtu' for NTCP2");
    } else if (!FromChars(value, address.ssu->mtu, error)) {
      LogPrint(eLogWarning, "RouterInfo: 'mtu' conversion error: ", error);
    }
  } else if (key == "caps") {
    address.caps = ExtractAddressCaps(value);
  } else if (key == "s") {
    if (address.s.FromBase64(value) == 32 && !(address.s[31] & 0x80))
      isStaticKey = true;
    else
      address.transportStyle = eTransportUnknown;
  } else if (key == "i") {
    if (address.IsNTCP2()) {
      if (Base64ToByteStream(value, address.i, 16) == 16) {
        address.published = true;
        isIntroKey = true;
      } else {
        address.transportStyle = eTransportUnknown;
      }
    } else if (address.IsSSU2()) {
      if (Base64ToByteStream(value, address.i, 32) == 32)
        isIntroKey = true;
      else
        address.transportStyle = eTransportUnknown;
    }
  } else if (key == "v") {
    if (value == "2") {
      isV2 = true;
    } else {
      LogPrint(eLogWarning, "RouterInfo: Unexpected value ", value, " for v");
      address.transportStyle = eTransportUnknown;
    }
  } else if (key == "pq") {
    if (address.IsNTCP2()) {
      if (value.size() == 1 && value[0] >= '3' && value[0] <= '5') address.v = value[0] - '0';
    } else if (address.IsSSU2()) {
      if (!value.empty() && (value[0] == '3' || value[0] == '4')) address.v = value[0] - '0';
    }
  } else if (key[0] == 'i') {
    ReadIntroducerOption(address, key, value);
  }
}

void RouterInfo::ReadIntroducerOption(Address& address, std::string_view key,
                                      std::string_view value) const {
  if (!address.ssu) {
    LogPrint(eLogError, "RouterInfo: Introducer is presented for non-SSU address. Skipped");
    return;
  }
  // Any last character that is not a digit is refused, so the index can be
  // neither negative nor past the ten slots.
  int index = static_cast<uint8_t>(key.back()) - '0';
  if (index < 0 || index > MAX_INTRODUCER_INDEX) {
    LogPrint(eLogError, "RouterInfo: Unexpected introducer's index ", index, " skipped");
    return;
  }
  auto& introducers = address.ssu->introducers;
  if (static_cast<size_t>(index) >= introducers.size()) {
    if (introducers.empty()) introducers.reserve(INTRODUCERS_RESERVE);
    introducers.resize(index + 1);
  }
  Introducer& introducer = introducers[index];
  std::string_view field = key.substr(0, key.size() - 1);
  std::string error;
  if (field == "itag") {
    if (!FromChars(value, introducer.iTag, error))
      LogPrint(eLogWarning, "RouterInfo: 'itag' conversion error: ", error);
  } else if (field == "ih") {
    Base64ToByteStream(value, introducer.iH, introducer.iH.size());
  } else if (field == "iexp") {
    if (!FromChars(value, introducer.iExp, error))
      LogPrint(eLogWarning, "RouterInfo: 'iexp' conversion error: ", error);
  }
}

uint8_t RouterInfo::AcceptAddress(Address& address, bool isHost, bool isIntroKey, bool isStaticKey,
                                  bool isV2) {
  uint8_t supported = 0;
  if (address.IsNTCP2() && isStaticKey) {
    if (isHost && address.port) {
      if (address.host.is_v6())
        supported = i2p::util::net::IsYggdrasilAddress(address.host) ? eNTCP2V6Mesh : eNTCP2V6;
      else
        supported = eNTCP2V4;
      m_PublishedTransports |= supported;
    } else {
      address.published = false;
      if (address.caps & eV4) supported |= eNTCP2V4;
      if (address.caps & eV6) supported |= eNTCP2V6;
      if (!address.caps) supported = eNTCP2V4;
    }
  } else if (address.IsSSU2() && isV2 && isStaticKey && isIntroKey) {
    if (address.IsV4()) supported |= eSSU2V4;
    if (address.IsV6()) supported |= eSSU2V6;
    if (isHost && address.port) {
      m_PublishedTransports |= address.host.is_v4() ? eSSU2V4 : eSSU2V6;
      address.published = true;
    } else if (address.UsesIntroducer()) {
      if (address.CheckIntroducers(i2p::util::GetSecondsSinceEpoch()))
        m_ReachableTransports |= supported;
    }
  }
  return supported;
}

void RouterInfo::ReadVersion(std::string_view value, Addresses& addresses) {
  // Digits in order, the others skipped; a digit that would overflow is
  // dropped.
  int64_t version = 0;
  for (char c : value) {
    if (c < '0' || c > '9') continue;
    int64_t next = version * 10 + (c - '0');
    if (next <= INT32_MAX) version = next;
  }
  m_Version = static_cast<int>(version);
  if (m_Version < MIN_PEER_TEST_VERSION && (m_SupportedTransports & (eSSU2V4 | eSSU2V6))) {
    for (int k : {eSSU2V4Idx, eSSU2V6Idx})
      if (addresses[k]) addresses[k]->caps &= ~eSSUTesting;
  }
}

std::pair<std::string_view, size_t> RouterInfo::ExtractString(const uint8_t* buf, size_t len) {
  if (!len) return {std::string_view(), 0};
  size_t l = buf[0];
  if (l > len - 1) {
    LogPrint(eLogWarning, "RouterInfo: String length ", l, " exceeds buffer size ", len);
    l = len - 1;
  }
  return {std::string_view(reinterpret_cast<const char*>(buf + 1), l), l + 1};
}

std::tuple<std::string_view, std::string_view, size_t> RouterInfo::ExtractParam(
    const uint8_t* buf, size_t len) {
  auto [key, keyLen] = ExtractString(buf, len);
  size_t pos = keyLen;
  if (pos >= len) return {std::string_view(), std::string_view(), len};
  if (buf[pos] != '=') {
    LogPrint(eLogWarning, "RouterInfo: Unexpected character ", static_cast<char>(buf[pos]),
             " instead '=' after ", key);
    key = std::string_view();
  }
  pos++;
  if (pos >= len) return {key, std::string_view(), len};
  auto [value, valueLen] = ExtractString(buf + pos, len - pos);
  pos += valueLen;
  if (pos >= len) return {key, std::string_view(), len};
  if (buf[pos] != ';') {
    LogPrint(eLogWarning, "RouterInfo: Unexpected character ", static_cast<char>(buf[pos]),
             " instead ';' after ", value);
    value = std::string_view();
  }
  pos++;
  return {key, value, pos};
}

void RouterInfo::ExtractCaps(std::string_view value) {
  for (char c : value) {
    switch (c) {
      case 'f':
        m_Caps |= eFloodfill;
        break;
      case 'H':
        m_Caps |= eHidden;
        break;
      case 'K':
      case 'L':
      case 'M':
      case 'N':
        m_BandwidthCap = c;
        break;
      case 'O':
        m_Caps |= eHighBandwidth;
        m_BandwidthCap = c;
        break;
      case 'P':
      case 'X':
        m_Caps |= eHighBandwidth | eExtraBandwidth;
        m_BandwidthCap = c;
        break;
      case 'R':
        m_Caps |= eReachable;
        break;
      case 'U':
        m_Caps |= eUnreachable;
        break;
      case 'D':
        m_Congestion = eMediumCongestion;
        break;
      case 'E':
        m_Congestion = eHighCongestion;
        break;
      case 'G':
        m_Congestion = eRejectAll;
        break;
      default:
        break;
    }
  }
}

uint8_t RouterInfo::ExtractAddressCaps(std::string_view value) {
  uint8_t caps = 0;
  for (char c : value) {
    switch (c) {
      case '4':
        caps |= eV4;
        break;
      case '6':
        caps |= eV6;
        break;
      case 'B':
        caps |= eSSUTesting;
        break;
      case 'C':
        caps |= eSSUIntroducer;
        break;
      default:
        break;
    }
  }
  return caps;
}

bool RouterInfo::IsNewer(const uint8_t* buf, size_t len) const {
  if (!m_RouterIdentity) return false;
  size_t size = m_RouterIdentity->GetFullLen();
  if (len < size + 8) return false;
  return bufbe64toh(buf + size) > m_Timestamp;
}

bool RouterInfo::Update(const uint8_t* buf, size_t len) {
  if (len > MAX_RI_BUFFER_SIZE) {
    LogPrint(eLogWarning, "RouterInfo: Updated buffer is too long ", len, ". Not changed");
    return false;
  }
  // The identity bytes in buf are not compared: the signature of the current
  // identity is what counts.
  size_t signatureLen = m_RouterIdentity ? m_RouterIdentity->GetSignatureLen() : 0;
  if (!m_RouterIdentity || len < signatureLen ||
      !m_RouterIdentity->Verify(buf, len - signatureLen, buf + len - signatureLen)) {
    LogPrint(eLogWarning, "RouterInfo: Updated signature verification failed. Not changed");
    return false;
  }
  m_IsUpdated = true;
  m_IsUnreachable = false;
  m_SupportedTransports = 0;
  m_ReachableTransports = 0;
  m_PublishedTransports = 0;
  m_Caps = 0;
  m_IsFloodfill = false;
  ClearProperties();
  size_t identityLen = m_RouterIdentity->GetFullLen();
  if (identityLen < len)
    ReadFromBuffer(buf + identityLen, len - identityLen);
  else
    m_IsUnreachable = true;  // signed, but no body to read
  if (!m_IsUnreachable) UpdateBuffer(buf, len);
  return true;
}

void RouterInfo::UpdateBuffer(const uint8_t* buf, size_t len) {
  m_IsBufferScheduledToDelete = false;
  if (!m_Buffer) m_Buffer = NewBuffer();
  if (len > m_Buffer->size()) len = m_Buffer->size();
  std::memcpy(m_Buffer->data(), buf, len);
  m_Buffer->SetBufferLen(len);
}

void RouterInfo::SetRouterIdentity(std::shared_ptr<const IdentityEx> identity) {
  m_RouterIdentity = std::move(identity);
  RefreshTimestamp();
}

void RouterInfo::RefreshTimestamp() { m_Timestamp = i2p::util::GetMillisecondsSinceEpoch(); }

std::shared_ptr<RouterInfo::Buffer> RouterInfo::CopyBuffer() const {
  if (!m_Buffer) return nullptr;
  return NewRouterInfoBuffer(*m_Buffer);
}

void RouterInfo::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  if (!m_RouterIdentity) return;
  auto encryptor = m_RouterIdentity->CreateEncryptor(nullptr);
  if (encryptor) encryptor->Encrypt(data, encrypted);
}

bool RouterInfo::IsPublished(bool ipv4) const {
  if (m_Caps & (eUnreachable | eHidden)) return false;
  return m_PublishedTransports & (ipv4 ? (eNTCP2V4 | eSSU2V4) : (eNTCP2V6 | eSSU2V6));
}

bool RouterInfo::IsNAT2NATOnly(const RouterInfo& other) const {
  return !(other.m_SupportedTransports & m_PublishedTransports) &&
         !(m_SupportedTransports & other.m_PublishedTransports);
}

bool RouterInfo::IsEligibleFloodfill() const {
  return m_Version >= MIN_PEER_TEST_VERSION &&
         (IsPublished(true) || (IsReachableBy(eNTCP2V4 | eSSU2V4) && IsPublished(false))) &&
         m_RouterIdentity &&
         m_RouterIdentity->GetSigningKeyType() != i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1;
}

bool RouterInfo::IsHighCongestion(bool mediumCongestionIsHigh) const {
  switch (m_Congestion.load()) {
    case eMediumCongestion:
      return mediumCongestionIsHigh;
    case eHighCongestion:  // only for a while after publication
      return i2p::util::GetMillisecondsSinceEpoch() < m_Timestamp + 15 * 60 * 1000;
    case eRejectAll:
      return true;
    default:
      return false;
  }
}

bool RouterInfo::IsECIES() const {
  return m_RouterIdentity && m_RouterIdentity->GetCryptoKeyType() ==
                                 i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET;
}

std::shared_ptr<RouterProfile> RouterInfo::GetProfile() const {
  auto profile = m_Profile.load();
  if (!profile) {
    auto getter = g_ProfileGetter.load();
    if (!getter || !m_RouterIdentity) return nullptr;
    profile = getter(GetIdentHash());
    m_Profile.store(profile);
  }
  return profile;
}

}  // namespace data
}  // namespace i2p
