/*
 * Turns the signed bytes of a router record into an address array, a word of flags and a few
 * numbers, and answers questions from them. Bytes arrive through a constructor, ReadFromFile or
 * Update. The identity comes first, because its length tells where the body starts and its key
 * checks the signature. ParseBody then fills a Parse aside, with ParseAddress for each block and
 * ParseProperties for the text items, and Publish moves the result into the atomics that the
 * queries load. Files are read without a signature check, while received bytes are verified before
 * their body is parsed.
 */
#include "data/RouterInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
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
// Counts the terminating zero, so the longest host text accepted has 63 characters.
constexpr size_t MAX_HOST_TEXT_LEN = 64;
constexpr size_t INTRODUCERS_RESERVE = 3;
constexpr int MAX_INTRODUCER_INDEX = 9;
constexpr char PROPERTY_CAPS[] = "caps";

// Decimal conversion with the reason of a failure, as the system words it.
template <typename T>
bool FromChars(std::string_view value, T& out, std::string& error) {
  // Parsed into a local first, so out keeps its former value when the conversion fails. Callers
  // rely on that for defaults such as an mtu of 0.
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

// Atomic because GetProfile may load it on one thread while another installs the getter.
std::atomic<RouterProfileGetter> g_ProfileGetter{nullptr};

// Reads until len bytes, the end of the file or an error; the bytes read.
size_t ReadAll(int fd, uint8_t* buf, size_t len) {
  // A read may return fewer bytes than asked for, so the count adds up over several calls. A
  // result below len tells the caller that the file ended early or an error came.
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

void SetRouterProfileGetter(RouterProfileGetter getter) { g_ProfileGetter.store(getter); }

RouterInfo::Buffer::Buffer(const uint8_t* buf, size_t len) {
  m_BufferLen = len < size() ? len : size();
  // The test keeps memcpy from being called with a null buf, which is not allowed even for zero
  // bytes.
  if (m_BufferLen) std::memcpy(data(), buf, m_BufferLen);
}

RouterInfo::Buffer& RouterInfo::Buffer::operator=(const Buffer& other) {
  if (this != &other) {
    m_BufferLen = other.m_BufferLen;
    // Only the used bytes are copied. What lies past m_BufferLen is left over from earlier
    // contents and must not be read.
    std::memcpy(data(), other.data(), m_BufferLen);
  }
  return *this;
}

RouterInfo::RouterInfo() : RouterInfo(std::make_shared<Addresses>()) {}

RouterInfo::RouterInfo(std::shared_ptr<Addresses> addresses)
    : m_Timestamp(0),
      m_Summary(Summary{}),
      m_FamilyID(0),
      m_Version(0),
      m_IsUpdated(false),
      m_IsBufferScheduledToDelete(false) {
  m_Addresses.store(std::move(addresses));
}

// The length goes on uncut although a Buffer holds at most MAX_RI_BUFFER_SIZE bytes: the
// constructor below must see the real length to refuse the record instead of reading a shortened
// copy.
RouterInfo::RouterInfo(const uint8_t* buf, size_t len)
    : RouterInfo(NewRouterInfoBuffer(buf, len), len) {}

RouterInfo::RouterInfo(std::shared_ptr<Buffer>&& buf, size_t len)
    : RouterInfo(NewRouterInfoAddresses()) {
  // Set before any check, so a refused record counts as updated too. A record built from a file
  // starts with the flag false.
  m_IsUpdated = true;
  if (len > MAX_RI_BUFFER_SIZE) {
    LogPrint(eLogError, "RouterInfo: Buffer is too long ", len, ". Ignored");
    SetUnreachable(true);
    return;
  }
  // The caller may have filled the array without setting the used length. A null buf passes
  // through and ends as an unreachable record in ReadFromBuffer.
  if (buf) buf->SetBufferLen(len);
  m_Buffer.store(std::move(buf));
  ReadFromBuffer(true);
}

RouterInfo::RouterInfo(const std::string& fullPath) : RouterInfo(NewRouterInfoAddresses()) {
  // The result is dropped, so a caller learns of a failure from IsUnreachable. During construction
  // the virtual factories and SetProperty resolve to this class's versions, not to those of a
  // derived class.
  ReadFromFile(fullPath);
}

RouterInfo::~RouterInfo() = default;

// ParseProperties hands over each item that has a key. Here they are dropped, which spares a
// stored record the memory; a derived class that wants the texts overrides this and
// ClearProperties.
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

// A reading under way. It starts from the current state, so that what a
// reading leaves alone (the family, a bandwidth letter) stays as it was.
struct RouterInfo::Parse {
  Summary summary;
  uint64_t timestamp = 0;
  int version = 0;
  int32_t familyID = 0;
  std::shared_ptr<Addresses> addresses;  // null until every address block was read
};

bool RouterInfo::ReadFromFile(const std::string& fullPath) {
  if (!LoadFile(fullPath)) {
    SetUnreachable(true);
    return false;
  }
  return ReadFromBuffer(false);
}

std::shared_ptr<RouterInfo::Buffer> RouterInfo::ReadFile(const std::string& fullPath) const {
  // Plain system calls: a start reads tens of thousands of these files, and a
  // file stream's set-up (its own buffer, seeks) cost more than the reading.
  int fd = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogPrint(eLogError, "RouterInfo: Can't open file ", fullPath);
    return nullptr;
  }
  std::shared_ptr<Buffer> buffer;
  struct stat st {};
  // The size is checked before a buffer is taken, since ReadAll writes as many bytes as the file
  // claims. Sizes from 40 to 3072 pass.
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(MIN_RI_FILE_SIZE) &&
      st.st_size <= static_cast<off_t>(MAX_RI_BUFFER_SIZE)) {
    buffer = NewBuffer();
    size_t want = static_cast<size_t>(st.st_size);
    if (ReadAll(fd, buffer->data(), want) == want)
      buffer->SetBufferLen(want);
    else
      buffer = nullptr;  // the file shrank under us
  }
  ::close(fd);
  if (!buffer) LogPrint(eLogError, "RouterInfo: File ", fullPath, " is malformed");
  return buffer;
}

bool RouterInfo::LoadFile(const std::string& fullPath) {
  auto buffer = ReadFile(fullPath);
  if (!buffer) return false;
  // Only the bytes change here. Addresses, flags and timestamp stay as they were until
  // ReadFromBuffer runs.
  m_Buffer.store(std::move(buffer));
  return true;
}

// The pointer returned carries no ownership: it is valid only while the record, or some other
// holder, keeps that buffer.
const uint8_t* RouterInfo::LoadBuffer(const std::string& fullPath) {
  if (auto buffer = m_Buffer.load()) return buffer->data();
  auto buffer = ReadFile(fullPath);
  if (!buffer) return nullptr;
  // Another thread may have put bytes in place meanwhile: they stay.
  std::shared_ptr<Buffer> none;
  // The exchange succeeds only if the slot is still empty. Otherwise none receives the buffer
  // found there, and the one just read is dropped.
  if (!m_Buffer.compare_exchange_strong(none, buffer)) return none->data();
  LogPrint(eLogDebug, "RouterInfo: Buffer for ",
           m_RouterIdentity ? GetIdentHashAbbreviation(GetIdentHash()) : std::string(),
           " loaded from file");
  return buffer->data();
}

bool RouterInfo::ReadFromBuffer(bool verifySignature) {
  auto buffer = m_Buffer.load();
  if (!buffer) {
    SetUnreachable(true);
    return false;
  }
  const uint8_t* buf = buffer->data();
  size_t len = buffer->GetBufferLen();
  m_RouterIdentity = NewIdentity(buf, len);
  size_t identityLen = m_RouterIdentity->GetFullLen();
  // Equal lengths are refused too, as no byte would be left for the body.
  if (identityLen >= len) {
    LogPrint(eLogError, "RouterInfo: Identity length ", identityLen, " exceeds buffer size ", len);
    SetUnreachable(true);
    return false;
  }
  if (verifySignature) {
    if (m_RouterIdentity->IsRSA()) {
      LogPrint(eLogError, "RouterInfo: RSA signature type is not allowed");
      SetUnreachable(true);
      return false;
    }
    size_t signatureLen = m_RouterIdentity->GetSignatureLen();
    // The signature is the tail of the record and covers everything before it. With 800 bytes and
    // a 64-byte signature, bytes 0 to 735 are checked against bytes 736 to 799. The length test
    // comes first because the unsigned subtraction would wrap.
    if (len < signatureLen ||
        !m_RouterIdentity->Verify(buf, len - signatureLen, buf + len - signatureLen)) {
      LogPrint(eLogError, "RouterInfo: Signature verification failed");
      SetUnreachable(true);
      return false;
    }
  }
  if (!ReadFromBuffer(buf + identityLen, len - identityLen)) {
    LogPrint(eLogError, "RouterInfo: Malformed message");
    SetUnreachable(true);
    return false;
  }
  return true;
}

bool RouterInfo::ReadFromBuffer(const uint8_t* buf, size_t len) {
  Parse p{m_Summary.load(), m_Timestamp.load(), m_Version.load(), m_FamilyID.load(), nullptr};
  bool ok = ParseBody(buf, len, p);
  // Publishes after a failed parse as well. If the failure came before the last address block was
  // read, p.addresses is null and the old array stays. The null buffer means that the bytes are
  // already in m_Buffer.
  Publish(p, nullptr);
  return ok;
}

void RouterInfo::Publish(Parse& p, std::shared_ptr<Buffer> buffer) {
  // The summary goes last: a reader that sees the new bits finds the new
  // addresses and bytes in place.
  if (p.addresses) {
    // ModifyAddresses copies, changes and stores under the same lock. Without it, a copy made from
    // the old array could be stored over the new one.
    std::lock_guard<WriterLock> l(m_AddressesLock);
    m_Addresses.store(std::move(p.addresses));
  }
  if (buffer) SetBuffer(std::move(buffer));
  m_Timestamp = p.timestamp;
  m_Version = p.version;
  m_FamilyID = p.familyID;
  m_Summary.store(p.summary);
}

void RouterInfo::SetBuffer(std::shared_ptr<Buffer> buffer) {
  // The schedule was meant for the old bytes. Left set, it would mark the new buffer for deletion.
  m_IsBufferScheduledToDelete = false;
  m_Buffer.store(std::move(buffer));
}

bool RouterInfo::ParseBody(const uint8_t* buf, size_t len, Parse& p) {
  // Eight bytes of timestamp and one of address count are the least a body can have.
  if (len < 9) return false;
  p.summary.caps = 0;
  p.summary.congestion = eLowCongestion;
  p.timestamp = bufbe64toh(buf);
  auto addresses = NewAddresses();
  size_t numAddresses = buf[8];
  size_t pos = 9;
  for (size_t n = 0; n < numAddresses; n++) {
    auto address = NewAddress();
    uint8_t supported = 0;
    if (!ParseAddress(buf, len, pos, *address, supported, p.summary)) return false;
    if (supported) {
      // the first address of a transport wins
      if (!(p.summary.supported & supported)) {
        // One address may serve two transports: bits 0x0C put the same pointer into slots 2 and 3.
        // A change made through one slot therefore shows in the other.
        for (int k = 0; k < eNumTransports; k++)
          if (supported & (1 << k)) (*addresses)[k] = address;
      }
      p.summary.supported |= supported;
    }
  }
  // A published address can be connected to directly, so its bits count as reachable. SSU2
  // addresses behind introducers have added theirs in AcceptAddress.
  p.summary.reachable |= p.summary.published;
  p.addresses = addresses;

  // peers are not used
  if (len - pos < 1) return false;
  // Steps over the count byte and 32 bytes per peer: a count of 2 moves pos by 65. The check after
  // it catches a count that runs past the record.
  pos += 1 + 32 * static_cast<size_t>(buf[pos]);
  if (pos > len || len - pos < 2) return false;
  return ParseProperties(buf, len, pos, p);
}

bool RouterInfo::ParseAddress(const uint8_t* buf, size_t len, size_t& pos, Address& address,
                              uint8_t& supported, Summary& s) {
  // The subtraction can't wrap: pos starts at 9 in a body of at least 9 bytes, and each block must
  // end before len.
  if (len - pos < 10) return false;  // cost, date, style length
  pos++;  // the cost is not kept
  address.date = bufbe64toh(buf + pos);
  pos += 8;
  auto [style, styleLen] = ExtractString(buf + pos, len - pos);
  pos += styleLen;
  if (StartsWith(style, "NTCP")) {
    address.transportStyle = eTransportNTCP2;
  } else if (StartsWith(style, "SSU")) {
    // The prefix also matches a plain "SSU". AcceptAddress sorts that out, as it wants the option
    // v=2 for this style.
    address.transportStyle = eTransportSSU2;
    // Made before the options are read, because mtu and the introducer options write into it.
    address.ssu = std::make_unique<SSUExt>();
  } else {
    address.transportStyle = eTransportUnknown;
  }
  address.caps = 0;
  address.port = 0;
  if (len - pos < 2) return false;
  size_t size = bufbe16toh(buf + pos);
  pos += 2;
  // The end must lie strictly before len, since at least the peer count byte has to follow.
  if (pos + size >= len) return false;
  // The options are read within the block: an item whose length runs past
  // it is cut at its end, and the next block starts where this one says.
  const size_t end = pos + size;
  if (address.transportStyle == eTransportUnknown) {
    // An unknown transport is no error: the block is skipped with supported left at 0, and the
    // blocks after it are still read.
    pos = end;
    return true;
  }
  bool isHost = false, isIntroKey = false, isStaticKey = false, isV2 = false;
  while (pos < end) {
    auto [key, value, used] = ExtractParam(buf + pos, end - pos);
    if (!used) break;
    pos += used;
    if (key.empty()) continue;
    ReadAddressOption(address, key, value, isHost, isIntroKey, isStaticKey, isV2);
  }
  pos = end;
  // Judged only after the last option, so the options may come in any order.
  supported = AcceptAddress(address, isHost, isIntroKey, isStaticKey, isV2, s);
  return true;
}

bool RouterInfo::ParseProperties(const uint8_t* buf, size_t len, size_t& pos, Parse& p) {
  // Reset so that a record without a version property ends up unreachable, rather than keeping the
  // version of the one before.
  p.version = 0;
  size_t size = bufbe16toh(buf + pos);
  pos += 2;
  if (pos + size > len) return false;
  const size_t end = pos + size;
  bool isNetId = false;
  std::string family;
  while (pos < end) {
    auto [key, value, used] = ExtractParam(buf + pos, end - pos);
    if (!used) break;
    pos += used;
    if (key.empty()) continue;
    SetProperty(key, value);
    if (key == PROPERTY_CAPS) {
      ExtractCaps(value, p.summary);
      p.summary.floodfill = (p.summary.caps & eFloodfill) != 0;
    } else if (key == ROUTER_INFO_PROPERTY_VERSION) {
      p.version = ReadVersion(value);
      // The addresses were parsed before the properties, so the testing bit is taken away
      // afterwards. Version 961 loses it, 962 keeps it.
      if (p.version < MIN_PEER_TEST_VERSION && (p.summary.supported & (eSSU2V4 | eSSU2V6))) {
        for (int k : {eSSU2V4Idx, eSSU2V6Idx})
          if ((*p.addresses)[k]) (*p.addresses)[k]->caps &= ~eSSUTesting;
      }
    } else if (key == ROUTER_INFO_PROPERTY_NETID) {
      isNetId = true;
      int netID = 0;
      std::string error;
      // A value that is not a number is treated like a foreign network. The record is marked
      // unusable, but the remaining items are still read.
      if (!FromChars(value, netID, error) || netID != GetNetID()) {
        LogPrint(eLogError, "RouterInfo: Unexpected ", ROUTER_INFO_PROPERTY_NETID, "=", value);
        p.summary.unreachable = true;
      }
    } else if (key == ROUTER_INFO_PROPERTY_FAMILY) {
      family.assign(value);
      for (auto& c : family) c = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    } else if (key == ROUTER_INFO_PROPERTY_FAMILY_SIG) {
      const auto& families = GetFamilies();
      // Uses the family name read so far, so "family" has to precede "family.sig". The ident hash
      // ties the signature to this router, which keeps another one from borrowing it.
      if (m_RouterIdentity && families.VerifyFamily(family, GetIdentHash(), value)) {
        p.familyID = families.GetFamilyID(family);
      } else {
        LogPrint(eLogWarning, "RouterInfo: Family ", family, " signature verification failed");
        p.summary.unreachable = true;
      }
    }
  }
  // The record may be well formed and still unusable: it needs a usable address, a network id and
  // a nonzero version. That sets the flag and not the result, which tells only whether the layout
  // held.
  if (!p.summary.supported || !isNetId || !p.version) p.summary.unreachable = true;
  return true;
}

void RouterInfo::ReadAddressOption(Address& address, std::string_view key, std::string_view value,
                                   bool& isHost, bool& isIntroKey, bool& isStaticKey,
                                   bool& isV2) const {
  std::string error;
  if (key == "host") {
    // One place is kept for the terminating zero added below. An embedded zero is refused because
    // make_address would stop reading there.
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
    // A reserved address spoils the whole block: with an unknown style AcceptAddress returns 0 and
    // no slot is filled. Yggdrasil addresses are let through for the mesh transport.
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
    // An X25519 key is a little-endian number below 2^255, so the top bit of the last byte must be
    // clear: 0x7F passes there, 0x80 does not.
    if (address.s.FromBase64(value) == 32 && !(address.s[31] & 0x80))
      isStaticKey = true;
    else
      address.transportStyle = eTransportUnknown;
  } else if (key == "i") {
    // The same key means two things: 16 bytes of IV for NTCP2, 32 bytes of introduction key for
    // SSU2. For NTCP2 it also sets published, which AcceptAddress takes back when host or port is
    // missing.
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
      // Other values leave the default version 2 in place and don't spoil the address.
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
    // Options may arrive in any order, so "ih2" as the first one makes three entries. Entries 0
    // and 1 stay void, with tag 0, until their own options come.
    introducers.resize(index + 1);
  }
  // Taken after the resize, which may move the entries and would leave an earlier reference
  // dangling.
  Introducer& introducer = introducers[index];
  // The key without its index digit: "iexp1" gives the field "iexp" for slot 1.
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
                                  bool isV2, Summary& s) {
  uint8_t supported = 0;
  if (address.IsNTCP2() && isStaticKey) {
    if (isHost && address.port) {
      // With a host and a port, the host alone decides the transport, and the address caps are not
      // consulted.
      if (address.host.is_v6())
        supported = i2p::util::net::IsYggdrasilAddress(address.host) ? eNTCP2V6Mesh : eNTCP2V6;
      else
        supported = eNTCP2V4;
      s.published |= supported;
    } else {
      address.published = false;
      // Without host or port the router can only connect outwards, and its caps tell over which IP
      // versions. No caps at all count as IPv4.
      if (address.caps & eV4) supported |= eNTCP2V4;
      if (address.caps & eV6) supported |= eNTCP2V6;
      if (!address.caps) supported = eNTCP2V4;
    }
  } else if (address.IsSSU2() && isV2 && isStaticKey && isIntroKey) {
    if (address.IsV4()) supported |= eSSU2V4;
    if (address.IsV6()) supported |= eSSU2V6;
    if (isHost && address.port) {
      // Only the host's IP version is published, while supported may be wider: caps "46" with an
      // IPv4 host give supported 0x0C and published 0x04.
      s.published |= address.host.is_v4() ? eSSU2V4 : eSSU2V6;
      address.published = true;
    } else if (address.UsesIntroducer()) {
      // Without a live introducer the transport stays supported but is not reachable: the router
      // may call others, but can't be called.
      if (address.CheckIntroducers(i2p::util::GetSecondsSinceEpoch())) s.reachable |= supported;
    }
  }
  return supported;
}

int RouterInfo::ReadVersion(std::string_view value) {
  // Digits in order, the others skipped; a digit that would overflow is
  // dropped.
  int64_t version = 0;
  // "0.9.62" becomes 962. The sum is 64 bits wide, so the comparison sees the true value: for
  // "2147483648" the last 8 would pass INT32_MAX, and 214748364 remains.
  for (char c : value) {
    if (c < '0' || c > '9') continue;
    int64_t next = version * 10 + (c - '0');
    if (next <= INT32_MAX) version = next;
  }
  return static_cast<int>(version);
}

// The view points into buf and must not outlive it. A length that runs past the end is cut: with 5
// bytes left and a length byte of 9, the view has 4 characters and 5 bytes are consumed.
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
  // The item netId=2 takes 10 bytes: a length byte and 5 letters, '=', a length byte and 1 digit,
  // ';'.
  auto [key, keyLen] = ExtractString(buf, len);
  size_t pos = keyLen;
  // A truncated item reports all remaining bytes as consumed, which ends the caller's loop.
  if (pos >= len) return {std::string_view(), std::string_view(), len};
  if (buf[pos] != '=') {
    LogPrint(eLogWarning, "RouterInfo: Unexpected character ", static_cast<char>(buf[pos]),
             " instead '=' after ", key);
    // Only the key is given up. The value is still stepped over, so the next item is found where
    // it starts.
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

void RouterInfo::ExtractCaps(std::string_view value, Summary& s) {
  // Flags add up, while the last bandwidth letter and the last congestion letter win. "XfR" gives
  // caps 0x0F and the bandwidth letter X. Unknown letters are ignored.
  for (char c : value) {
    switch (c) {
      case 'f':
        s.caps |= eFloodfill;
        break;
      case 'H':
        s.caps |= eHidden;
        break;
      case 'K':
      case 'L':
      case 'M':
      case 'N':
        s.bandwidthCap = c;
        break;
      case 'O':
        s.caps |= eHighBandwidth;
        s.bandwidthCap = c;
        break;
      case 'P':
      case 'X':
        s.caps |= eHighBandwidth | eExtraBandwidth;
        s.bandwidthCap = c;
        break;
      case 'R':
        s.caps |= eReachable;
        break;
      case 'U':
        s.caps |= eUnreachable;
        break;
      case 'D':
        s.congestion = eMediumCongestion;
        break;
      case 'E':
        s.congestion = eHighCongestion;
        break;
      case 'G':
        s.congestion = eRejectAll;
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
  // The timestamp is looked for behind an identity as long as this record's own. Nothing is
  // verified here, and an equal timestamp is not newer.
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
  // Read aside: readers go on with the old state until the new one is
  // published whole.
  Parse p{m_Summary.load(), m_Timestamp.load(), m_Version.load(), m_FamilyID.load(), nullptr};
  p.summary.unreachable = false;
  // ParseBody only adds to these bits. A supported bit left from the old record would make its
  // first-wins test pass over the new address.
  p.summary.supported = p.summary.reachable = p.summary.published = 0;
  p.summary.caps = 0;
  p.summary.floodfill = false;
  // Properties missing from the new record would otherwise survive, as ParseProperties only sets
  // those it finds.
  ClearProperties();
  size_t identityLen = m_RouterIdentity->GetFullLen();
  if (identityLen < len)
    ParseBody(buf + identityLen, len - identityLen, p);
  else
    p.summary.unreachable = true;  // signed, but no body to read
  // an unusable record keeps the old bytes
  Publish(p, p.summary.unreachable ? nullptr : NewBufferWith(buf, len));
  // Tells that the signature held, even when the record turned out unreachable.
  return true;
}

std::shared_ptr<RouterInfo::Buffer> RouterInfo::NewBufferWith(const uint8_t* buf,
                                                              size_t len) const {
  // Goes through the virtual factory, so a derived class decides where its buffers come from.
  auto buffer = NewBuffer();
  if (len > buffer->size()) len = buffer->size();
  std::memcpy(buffer->data(), buf, len);
  buffer->SetBufferLen(len);
  return buffer;
}

void RouterInfo::UpdateBuffer(const uint8_t* buf, size_t len) {
  // Replaces the bytes alone: nothing is verified or parsed, so the caller answers for their
  // matching the fields.
  SetBuffer(NewBufferWith(buf, len));
}

void RouterInfo::SetRouterIdentity(std::shared_ptr<const IdentityEx> identity) {
  m_RouterIdentity = std::move(identity);
  RefreshTimestamp();
}

// Milliseconds, the unit in which IsHighCongestion compares this value with the clock.
void RouterInfo::RefreshTimestamp() { m_Timestamp = i2p::util::GetMillisecondsSinceEpoch(); }

std::shared_ptr<RouterInfo::Buffer> RouterInfo::CopyBuffer() const {
  // Holding the pointer keeps the bytes alive during the copy, even if another thread deletes the
  // buffer meanwhile.
  auto buffer = m_Buffer.load();
  if (!buffer) return nullptr;
  return NewRouterInfoBuffer(*buffer);
}

void RouterInfo::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  // With no identity or no encryptor, the output is left untouched and the caller gets no sign of
  // it.
  if (!m_RouterIdentity) return;
  auto encryptor = m_RouterIdentity->CreateEncryptor(nullptr);
  if (encryptor) encryptor->Encrypt(data, encrypted);
}

bool RouterInfo::IsPublished(bool ipv4) const {
  auto s = m_Summary.load();
  // A router that calls itself unreachable or hidden is not published, whatever its addresses say.
  if (s.caps & (eUnreachable | eHidden)) return false;
  return s.published & (ipv4 ? (eNTCP2V4 | eSSU2V4) : (eNTCP2V6 | eSSU2V6));
}

bool RouterInfo::IsNAT2NATOnly(const RouterInfo& other) const {
  auto mine = m_Summary.load(), theirs = other.m_Summary.load();
  // Tests published bits, not reachable ones, so a way through introducers doesn't count as
  // direct.
  return !(theirs.supported & mine.published) && !(mine.supported & theirs.published);
}

bool RouterInfo::IsEligibleFloodfill() const {
  return m_Version >= MIN_PEER_TEST_VERSION &&
         (IsPublished(true) || (IsReachableBy(eNTCP2V4 | eSSU2V4) && IsPublished(false))) &&
         m_RouterIdentity &&
         m_RouterIdentity->GetSigningKeyType() != i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1;
}

bool RouterInfo::IsHighCongestion(bool mediumCongestionIsHigh) const {
  switch (GetCongestion()) {
    case eMediumCongestion:
      return mediumCongestionIsHigh;
    case eHighCongestion:  // only for a while after publication
      // The mark holds for 900000 ms, 15 minutes, after the record's timestamp. Later the router
      // counts as uncongested until a new record says otherwise.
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
    // Kept so that later calls skip the lookup, until DropProfile. A null result is not
    // remembered: the next call asks the getter again.
    m_Profile.store(profile);
  }
  return profile;
}

}  // namespace data
}  // namespace i2p
