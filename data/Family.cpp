/*
 * Checks and makes the signatures by which a router claims to belong to a family. Loading reads
 * each certificate through a short-lived SSL_CTX, takes the family name from the issuer line and
 * keeps the public key in m_SigningKeys beside a small number; VerifyFamily and GetFamilyID then
 * look the name up there. CreateFamilySignature does not use the registry but signs with a private
 * key file. Signing and verifying share SignedMessage and the length limit, and both convert
 * between the raw 64-byte signature and the DER form that OpenSSL works with.
 */
#include "data/Family.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <exception>
#include <vector>

#include "base/Base.h"
#include "base/FS.h"
#include "base/Log.h"
#include "crypto/BigNum.h"

namespace i2p {
namespace data {

namespace {

constexpr size_t kIssuerLineLen = 100;  // the one-line issuer is cut to 99 characters
constexpr size_t kHalfLen = FAMILY_SIGNATURE_LEN / 2;
// Two bytes of sequence header, then for r and s two bytes of header and up to 33 of value, since
// a set top bit needs a leading zero: 2 + 2 * 35 = 72.
constexpr size_t kMaxDERSignatureLen = 72;

// The key's curve as an object identifier: -1 for a key without a group name
// (RSA, for one), 0 for a name OpenSSL does not know.
int GetCurveNID(const EVP_PKEY* key) {
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof(name), &len) != 1) return -1;
  return OBJ_txt2nid(name);
}

// A curve name that OpenSSL cannot map (0) is let through, while a key without a group (-1) is
// refused.
bool IsSupportedCurve(int nid) { return nid == 0 || nid == NID_X9_62_prime256v1; }

// The 32 is the ident hash: a 68-byte name makes 100 and passes, 69 bytes make 101 and are
// refused.
bool IsTooLong(const std::string& family) {
  if (family.length() + 32 <= FAMILY_MAX_SIGNED_LEN) return false;
  LogPrint(eLogError, "Family: ", family, " is too long");
  return true;
}

// The family name followed by the ident hash.
std::vector<uint8_t> SignedMessage(const std::string& family, const IdentHash& ident) {
  std::vector<uint8_t> msg(family.begin(), family.end());
  msg.insert(msg.end(), ident.data(), ident.data() + 32);
  return msg;
}

}  // namespace

// Each map entry owns one reference to its key, taken by X509_get_pubkey.
Families::~Families() {
  for (auto& it : m_SigningKeys) EVP_PKEY_free(it.second.first);
}

void Families::LoadCertificate(const std::string& path) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return;
  if (SSL_CTX_use_certificate_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1) {
    LogPrint(eLogError, "Family: Can't open certificate file ", path);
    SSL_CTX_free(ctx);
    return;
  }
  // Borrowed from ctx, so ctx must stay alive until the issuer and the key have been read.
  X509* cert = SSL_CTX_get0_certificate(ctx);
  char issuer[kIssuerLineLen];
  std::string line;
  if (cert && X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer)))
    line = issuer;
  // An issuer line of "/O=X/CN=abc.family" gives "abc.family" after the first "CN=" and "abc"
  // after the cut.
  size_t cn = line.find("CN=");
  if (cn != std::string::npos) {
    std::string name = line.substr(cn + 3);
    size_t suffix = name.find(".family");
    if (suffix != std::string::npos) name.resize(suffix);
    // This is a new reference: it must end up either in the map or in EVP_PKEY_free.
    EVP_PKEY* key = X509_get_pubkey(cert);
    if (key) {
      int nid = GetCurveNID(key);
      if (IsSupportedCurve(nid)) {
        // Numbers start at 1, which leaves 0 to mean unknown in GetFamilyID. They follow loading
        // order, so they mean nothing outside this process.
        int32_t id = static_cast<int32_t>(m_SigningKeys.size()) + 1;
        // The first certificate of a name wins; emplace leaves the existing entry alone and the
        // new key is released.
        if (!m_SigningKeys.emplace(name, std::make_pair(key, id)).second) {
          EVP_PKEY_free(key);
          LogPrint(eLogError, "Family: Duplicated family name ", name);
        }
      } else {
        LogPrint(eLogWarning, "Family: elliptic curve ", nid, " is not supported");
        EVP_PKEY_free(key);
      }
    }
  }
  SSL_CTX_free(ctx);
}

void Families::LoadCertificates() {
  std::string dir = i2p::fs::GetCertsDir() + i2p::fs::dirSep + "family";
  std::vector<std::string> files;
  bool listed = false;
  try {
    listed = i2p::fs::ReadDir(dir, files);
  } catch (const std::exception&) {  // not a folder, or not ours to read
    files.clear();
  }
  if (!listed) {
    LogPrint(eLogWarning, "Family: Can't load family certificates from ", dir);
    return;
  }
  int count = 0;
  for (const auto& file : files) {
    // The length test keeps the subtraction from wrapping around for names shorter than the four
    // characters of the suffix.
    if (file.length() > 3 && file.compare(file.length() - 4, 4, ".crt") == 0) {
      LoadCertificate(file);
      count++;
    } else {
      LogPrint(eLogWarning, "Family: ignoring file ", file);
    }
  }
  LogPrint(eLogInfo, "Family: ", count, " certificates loaded");
}

bool Families::VerifyFamily(const std::string& family, const IdentHash& ident,
                            std::string_view signature) const {
  if (IsTooLong(family)) return false;
  auto it = m_SigningKeys.find(family);
  if (it == m_SigningKeys.end() || !it->second.first) return true;  // nothing to check against

  uint8_t raw[FAMILY_SIGNATURE_LEN + 8];
  // Anything that does not decode to exactly r and s, 32 bytes each, is refused before OpenSSL
  // sees it.
  if (Base64ToByteStream(signature, raw, sizeof(raw)) != FAMILY_SIGNATURE_LEN) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(raw, kHalfLen, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kHalfLen, kHalfLen, nullptr);
  // On success sig takes over r and s, so from then on only sig is freed; on failure they are
  // still ours. The free functions accept null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  uint8_t der[kMaxDERSignatureLen + 8];
  // i2d_ECDSA_SIG advances the pointer it is given, hence a copy that leaves der at the start.
  uint8_t* out = der;
  int derLen = i2d_ECDSA_SIG(sig, &out);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return false;

  auto msg = SignedMessage(family, ident);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only 1 means a valid signature; OpenSSL also reports errors with 0 or negative values.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, it->second.first) == 1 &&
            EVP_DigestVerify(ctx, der, derLen, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

int32_t Families::GetFamilyID(const std::string& family) const {
  auto it = m_SigningKeys.find(family);
  return it != m_SigningKeys.end() ? it->second.second : 0;
}

std::string CreateFamilySignature(const std::string& family, const IdentHash& ident) {
  std::string path = i2p::fs::DataDirPath("family", family + ".key");
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return "";
  if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1) {
    LogPrint(eLogError, "Family: Can't open keys file: ", path);
    SSL_CTX_free(ctx);
    return "";
  }
  std::string result;
  // Borrowed from ctx, which is therefore freed only after signing.
  EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx);
  int nid = key ? GetCurveNID(key) : -1;
  if (IsTooLong(family)) {
    // logged
  } else if (!IsSupportedCurve(nid)) {
    LogPrint(eLogWarning, "Family: elliptic curve ", nid, " is not supported");
  } else {
    auto msg = SignedMessage(family, ident);
    uint8_t der[kMaxDERSignatureLen];
    // Holds the capacity going in and the actual DER length coming out.
    size_t derLen = sizeof(der);
    EVP_MD_CTX* mdctx = EVP_MD_CTX_new();
    bool signedOk = mdctx && EVP_DigestSignInit(mdctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(mdctx, der, &derLen, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mdctx);
    const uint8_t* in = der;
    ECDSA_SIG* sig = signedOk ? d2i_ECDSA_SIG(nullptr, &in, derLen) : nullptr;
    uint8_t raw[FAMILY_SIGNATURE_LEN];
    // DER integers vary in length, but the text needs r at byte 0 and s at byte 32, the layout
    // VerifyFamily splits.
    if (sig && i2p::crypto::bn2buf(ECDSA_SIG_get0_r(sig), raw, kHalfLen) &&
        i2p::crypto::bn2buf(ECDSA_SIG_get0_s(sig), raw + kHalfLen, kHalfLen))
      result = ByteStreamToBase64(raw, sizeof(raw));
    ECDSA_SIG_free(sig);
  }
  SSL_CTX_free(ctx);
  return result;
}

Families& GetFamilies() {
  // Never destroyed: its keys must not be freed after the library's own
  // clean-up at exit.
  static auto* families = new Families();
  return *families;
}

}  // namespace data
}  // namespace i2p
