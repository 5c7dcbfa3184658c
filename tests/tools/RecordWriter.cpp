/*
 * Builds router records from a specification, signs them, and turns record bytes back into
 * readable text. WriteBody fills a LocalRouterInfo with addresses and properties and stamps the
 * publication time; WriteRecord puts the identity in front and the signature behind. DumpRecord
 * takes the same layout apart in the same order. The remaining functions handle keys, files and
 * the parsing of textual addresses. Failure is reported as false or as empty bytes, so callers
 * have to check before using a result.
 */
#include "tools/RecordWriter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/Base.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "data/LocalRouterInfo.h"

namespace ritool {

using i2p::data::IdentHash;
using i2p::data::LocalRouterInfo;
using i2p::data::RouterInfo;

namespace {

// A public X25519 key as the record reader accepts it (top bit clear); the
// private half is never needed here.
void RandomStaticKey(uint8_t* key) {
  RAND_bytes(key, 32);
  // The key is little-endian, so its top bit is in the last byte: 0xFF there becomes 0x7F.
  key[31] &= 0x7F;
}

// Combines the flags of the known letters and ignores the others: "4C" gives eV4 | eSSUIntroducer.
// The order of letters and repeats make no difference.
uint8_t AddressCaps(const std::string& letters) {
  uint8_t caps = 0;
  for (char c : letters) {
    switch (c) {
      case '4':
        caps |= RouterInfo::eV4;
        break;
      case '6':
        caps |= RouterInfo::eV6;
        break;
      case 'B':
        caps |= RouterInfo::eSSUTesting;
        break;
      case 'C':
        caps |= RouterInfo::eSSUIntroducer;
        break;
      default:
        break;
    }
  }
  return caps;
}

// Index of an address in the record's address array, which has one place for each transport and IP
// version.
int Slot(bool ssu2, bool v6) {
  if (ssu2) return v6 ? RouterInfo::eSSU2V6Idx : RouterInfo::eSSU2V4Idx;
  return v6 ? RouterInfo::eNTCP2V6Idx : RouterInfo::eNTCP2V4Idx;
}

bool AddAddress(LocalRouterInfo& ri, const AddressSpec& spec) {
  uint8_t s[32], i[32];
  RandomStaticKey(s);
  RAND_bytes(i, sizeof(i));
  bool v6 = spec.v6;
  if (!spec.host.empty()) {
    boost::system::error_code ec;
    auto host = boost::asio::ip::make_address(spec.host, ec);
    if (ec) return false;
    // A given host decides the IP version, whatever spec.v6 says: "::1" goes to a v6 slot even
    // with v6 false. Only literal addresses pass, as make_address resolves no names.
    v6 = host.is_v6();
    if (spec.ssu2)
      ri.AddSSU2Address(s, i, host, spec.port);
    else
      ri.AddNTCP2Address(s, i, host, spec.port);
  } else {
    // Without a host, the capability flag is what tells the IP version of the address.
    uint8_t caps = v6 ? RouterInfo::eV6 : RouterInfo::eV4;
    if (spec.ssu2)
      ri.AddSSU2Address(s, i, spec.port, caps);
    else
      ri.AddNTCP2Address(s, i, spec.port, caps);
  }
  // The address just added is fetched back through its slot, so v6 must by now be the version
  // really used.
  auto addr = (*ri.GetAddresses())[Slot(spec.ssu2, v6)];
  if (!addr) return false;
  // Replaces the flags set above instead of adding to them: with "B" alone, a hostless address
  // loses its eV4 or eV6 flag, so the letters have to name the version as well if it is wanted.
  if (!spec.caps.empty()) addr->caps = AddressCaps(spec.caps);
  // An introducer on an NTCP2 address fails the whole record instead of being skipped.
  for (const auto& introducer : spec.introducers)
    if (!spec.ssu2 || !ri.AddSSU2Introducer(introducer, !v6)) return false;
  return true;
}

// Properties as the reader meets them.
class Reader : public RouterInfo {
 public:
  // Stores each property under its key; a repeated key keeps the last value, and the map makes the
  // dump come out sorted by key.
  void SetProperty(std::string_view key, std::string_view value) override {
    properties[std::string(key)] = std::string(value);
  }
  void ClearProperties() override { properties.clear(); }
  bool Read(const uint8_t* buf, size_t len) { return ReadFromBuffer(buf, len); }

  std::map<std::string, std::string> properties;
};

std::string Hex(uint8_t v) {
  std::ostringstream s;
  // Without the cast the stream would print the byte as a character. There is no padding: 10
  // becomes "0xa".
  s << "0x" << std::hex << static_cast<int>(v);
  return s.str();
}

}  // namespace

i2p::data::PrivateKeys NewRouterKeys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
}

bool LoadOrCreateKeys(const std::string& path, i2p::data::PrivateKeys& keys) {
  Bytes bytes;
  // A file that can be read but holds no valid keys is an error; it isn't overwritten with new
  // ones. Keys are created only when the file can't be opened.
  if (ReadFile(path, bytes)) return keys.FromBuffer(bytes.data(), bytes.size()) > 0;
  keys = NewRouterKeys();
  bytes.resize(keys.GetFullLen());
  keys.ToBuffer(bytes.data(), bytes.size());
  return SaveFile(path, bytes);
}

Bytes WriteBody(const RecordSpec& spec) {
  LocalRouterInfo ri;
  for (const auto& address : spec.addresses)
    if (!AddAddress(ri, address)) return {};
  if (!spec.version.empty()) ri.SetProperty("router.version", spec.version);
  if (!spec.caps.empty()) ri.SetProperty("caps", spec.caps);
  if (!spec.netId.empty()) ri.SetProperty("netId", spec.netId);
  // Set after the named fields, so a key that repeats one of them is passed on last.
  for (const auto& [key, value] : spec.properties) ri.SetProperty(key, value);
  std::ostringstream s;
  ri.WriteToStream(s);
  std::string text = s.str();
  Bytes body(text.begin(), text.end());
  // The body starts with the publication time, 8 bytes of big-endian milliseconds, which is
  // overwritten here. A published value of 1 gives seven zero bytes and 0x01; an explicit 0 is
  // written too and doesn't mean the current time.
  if (body.size() < 8) return {};
  htobe64buf(body.data(),
             spec.published ? *spec.published : i2p::util::GetMillisecondsSinceEpoch());
  return body;
}

Bytes WriteRecord(const i2p::data::PrivateKeys& keys, const RecordSpec& spec) {
  Bytes body = WriteBody(spec);
  if (body.empty()) return {};
  auto identity = keys.GetPublic();
  size_t identLen = identity->GetFullLen(), sigLen = keys.GetSignatureLen();
  if (identLen + body.size() + sigLen > i2p::data::MAX_RI_BUFFER_SIZE) return {};
  // With a 391-byte identity, a 500-byte body and a 64-byte signature, the body starts at 391 and
  // the signature at 891 of 955 bytes.
  Bytes bytes(identLen + body.size() + sigLen);
  identity->ToBuffer(bytes.data(), identLen);
  std::copy(body.begin(), body.end(), bytes.begin() + identLen);
  // The signature covers identity and body together, so both must be in place and final before
  // this call.
  keys.Sign(bytes.data(), static_cast<int>(identLen + body.size()),
            bytes.data() + identLen + body.size());
  // Flips one bit after signing: the length, the identity and the body stay as they were, and only
  // the signature differs.
  if (spec.spoilSignature) bytes[bytes.size() - 1] ^= 0x01;
  return bytes;
}

std::string NetDbPath(const std::string& dataDir, const IdentHash& ident) {
  std::string b64 = ident.ToBase64();
  // The first character of the hash also picks the subdirectory: a hash starting with "Ab" goes to
  // netDb/rA/routerInfo-Ab and so on.
  return dataDir + "/netDb/r" + b64[0] + "/routerInfo-" + b64 + ".dat";
}

bool SaveFile(const std::string& path, const Bytes& bytes) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // The error code isn't looked at, because a directory that couldn't be made shows up as a
  // failure to open the file. A bare file name has no parent to create.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// False means only that the file couldn't be opened, and leaves bytes alone; an empty file gives
// true and empty bytes.
bool ReadFile(const std::string& path, Bytes& bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

std::string DumpRecord(const Bytes& bytes) {
  std::ostringstream out;
  auto identity = std::make_shared<i2p::data::IdentityEx>();
  size_t identLen = identity->FromBuffer(bytes.data(), bytes.size());
  // Zero means that no identity could be read; an identity that fills the whole buffer leaves no
  // record to dump.
  if (!identLen || identLen >= bytes.size()) {
    out << "identity: invalid\n";
    return out.str();
  }
  out << "ident: " << identity->GetIdentHash().ToBase64() << "\n";
  size_t sigLen = identity->GetSignatureLen();
  // The length is tested first, so the signature can't overlap the identity in the pointer
  // arithmetic. What is verified is everything before the last sigLen bytes.
  bool signatureOk =
      bytes.size() >= identLen + sigLen &&
      identity->Verify(bytes.data(), bytes.size() - sigLen, bytes.data() + bytes.size() - sigLen);
  out << "signature: " << (signatureOk ? "valid" : "invalid") << "\n";
  Reader r;
  // The buffer passed to Read begins behind the identity, so the reader gets the identity
  // separately.
  r.SetRouterIdentity(identity);
  bool parsed = r.Read(bytes.data() + identLen, bytes.size() - identLen);
  // A bad signature or a failed parse doesn't end the dump: the lines below then show what the
  // reader holds at that point.
  out << "parsed: " << (parsed ? "yes" : "no") << "\n";
  out << "published: " << r.GetTimestamp() << "\n";
  out << "version: " << r.GetVersion() << "\n";
  out << "caps: " << Hex(r.GetCaps()) << "\n";
  out << "floodfill: " << (r.IsFloodfill() ? "yes" : "no") << "\n";
  out << "unreachable: " << (r.IsUnreachable() ? "yes" : "no") << "\n";
  out << "transports: supported " << Hex(r.GetCompatibleTransports(false)) << " reachable "
      << Hex(r.GetCompatibleTransports(true)) << " published " << Hex(r.GetPublishedTransports())
      << "\n";
  for (const auto& [key, value] : r.properties) out << "property: " << key << "=" << value << "\n";
  auto addresses = r.GetAddresses();
  // The array may be absent, and unused slots are null. The slot number printed is the index that
  // Slot computes.
  for (int k = 0; addresses && k < RouterInfo::eNumTransports; k++) {
    const auto& a = (*addresses)[k];
    if (!a) continue;
    out << "address: slot " << k << " " << (a->IsSSU2() ? "SSU2" : "NTCP2") << " "
        << (a->host.is_unspecified() ? std::string("-") : a->host.to_string()) << " port "
        << a->port << (a->published ? " published" : "") << " caps " << Hex(a->caps) << "\n";
    if (a->ssu)
      for (const auto& in : a->ssu->introducers)
        out << "introducer: " << in.iH.ToBase64() << " tag " << in.iTag << " expires " << in.iExp
            << "\n";
  }
  return out.str();
}

bool ParseHostPort(const std::string& text, std::string& host, int& port) {
  // Searching from the end keeps the colons of an IPv6 host out of the port: "[::1]:4567" splits
  // into "[::1]" and "4567", and the brackets are removed below.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  try {
    size_t used = 0;
    port = std::stoi(text.substr(colon + 1), &used);
    // The number must use up the rest of the text: for "80x" stoi reads 2 of 3 characters, so it
    // is refused. Text without a number, or one too large for int, throws and ends in the handler.
    // The host has been assigned by then, so callers shouldn't use the outputs after false.
    if (used != text.size() - colon - 1 || port < 0 || port > 65535) return false;
  } catch (std::exception&) {
    return false;
  }
  boost::system::error_code ec;
  // Refuses host names and an empty host, as in ":80".
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Reads "<hash>:<tag>:<expiry>", with the hash in base64. The fields are filled one after another,
// so introducer may be partly set when this returns false.
bool ParseIntroducer(const std::string& text, RouterInfo::Introducer& introducer) {
  auto first = text.find(':');
  // A missing first colon is carried over as npos, so one test below covers both. An empty number,
  // as in "<hash>::5", makes stoul throw and is refused by the handler.
  auto second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  if (introducer.iH.FromBase64(text.substr(0, first)) != 32) return false;
  try {
    introducer.iTag = static_cast<uint32_t>(std::stoul(text.substr(first + 1, second - first - 1)));
    introducer.iExp = static_cast<uint32_t>(std::stoul(text.substr(second + 1)));
  } catch (std::exception&) {
    return false;
  }
  return true;
}

}  // namespace ritool
