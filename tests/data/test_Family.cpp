/*
 * Checks how router families are loaded from certificates, looked up by name, verified and signed,
 * with the openssl program as the second opinion. The fixture builds a temporary folder tree and
 * points the i2p::fs settings at it, so certificates and keys must be written there before the
 * router code looks for them. Signatures cross over in both directions: openssl's DER output
 * becomes the 64 raw bytes in Base64 that VerifyFamily takes, and the text from
 * CreateFamilySignature is turned back into DER for openssl. Where a result shows only in the log,
 * a LogCapture is set up before the call under test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "DataTestHelpers.h"
#include "base/Base.h"
#include "base/FS.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "data/Family.h"

using namespace i2p::data;
namespace stdfs = std::filesystem;

namespace {

// Keys, certificates and signatures made by the openssl program, in a
// folder of their own, laid out as the router expects: <certs>/family for
// the certificates and <data>/family for the own key.
class FamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_OpenSSL = datatest::FindProgram("openssl");
    if (m_OpenSSL.empty()) ORACLE_UNAVAILABLE("the openssl program is not installed");
    m_Dir = testutil::MakeTempDir("family");
    m_Certs = m_Dir + "/certs";
    stdfs::create_directories(m_Certs + "/family");
    stdfs::create_directories(m_Dir + "/data/family");
    i2p::fs::DetectDataDir(m_Dir + "/data");
    i2p::fs::SetCertsDir(m_Certs);
    m_Ident.Randomize();
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, and m_Dir is still empty if openssl was
    // not found, so there is no folder to remove.
    if (!m_Dir.empty()) testutil::RemoveTree(m_Dir);
  }

  // Takes the arguments without the program name. The vector is a copy, so putting the program in
  // front does not change the caller's list, and args[1] then names the openssl subcommand in the
  // failure message. A bad exit is recorded with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), m_OpenSSL);
    auto res = testutil::RunProcess(args, std::chrono::seconds(20));
    EXPECT_TRUE(res.exited && res.status == 0) << args[1] << ": " << res.err;
    return res.out;
  }

  std::string NewKey(const std::string& name) {
    std::string path = m_Dir + "/" + name + ".key";
    // The curve has to be P-256: the helpers below count on r and s fitting into 32 bytes each.
    Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
    return path;
  }

  std::string SelfSigned(const std::string& key, const std::string& subject, const std::string& out) {
    // A self-signed certificate has the same issuer and subject, so the name given here is also
    // the one read from the issuer.
    Run({"req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "2", "-out", out});
    return out;
  }

  std::string FamilyCert(const std::string& file) { return m_Certs + "/family/" + file; }

  // The openssl signature over name || ident, as the router publishes it.
  std::string OpenSSLSignature(const std::string& key, const std::string& name, const IdentHash& ident) {
    // The signed message is the bare name followed by the 32 hash bytes, with no length or
    // separator between them.
    std::vector<uint8_t> msg(name.begin(), name.end());
    msg.insert(msg.end(), ident.data(), ident.data() + 32);
    datatest::WriteFile(m_Dir + "/msg.bin", msg);
    Run({"dgst", "-sha256", "-sign", key, "-out", m_Dir + "/sig.der", m_Dir + "/msg.bin"});
    // openssl writes the signature as DER, while the router's text holds r and s as plain 32-byte
    // numbers. asn1parse prints one line per element, and the two INTEGER lines end in a colon and
    // the value in hex.
    std::string parsed = Run({"asn1parse", "-inform", "DER", "-in", m_Dir + "/sig.der"});
    std::vector<uint8_t> raw;
    std::istringstream lines(parsed);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("INTEGER") == std::string::npos) continue;
      std::string hex = line.substr(line.rfind(':') + 1);
      while (hex.size() < 64) hex = "0" + hex;
      // Each number is brought to exactly 64 digits: one of 31 bytes prints as 62 digits and gets
      // two zeros in front. Without the padding s would start at the wrong offset.
      auto half = datatest::FromHex(hex.substr(hex.size() - 64));
      raw.insert(raw.end(), half.begin(), half.end());
    }
    EXPECT_EQ(raw.size(), 64u);
    return ByteStreamToBase64(raw.data(), raw.size());
  }

  // Checks a signature text of ours with the openssl program.
  bool OpenSSLVerifies(const std::string& key, const std::string& name, const IdentHash& ident,
                       const std::string& signature) {
    uint8_t raw[64];
    // Der reads exactly 64 bytes, so any other decoded length has to end here.
    if (Base64ToByteStream(signature, raw, sizeof(raw)) != 64) return false;
    datatest::WriteFile(m_Dir + "/ours.der", Der(raw));
    std::vector<uint8_t> msg(name.begin(), name.end());
    msg.insert(msg.end(), ident.data(), ident.data() + 32);
    datatest::WriteFile(m_Dir + "/msg.bin", msg);
    Run({"pkey", "-in", key, "-pubout", "-out", m_Dir + "/pub.pem"});
    // RunProcess is called directly rather than through Run, because a rejected signature makes
    // openssl exit with an error, which must come back as false and not as a failure of the
    // helper.
    std::vector<std::string> args{m_OpenSSL, "dgst", "-sha256", "-verify", m_Dir + "/pub.pem",
                                  "-signature", m_Dir + "/ours.der", m_Dir + "/msg.bin"};
    auto res = testutil::RunProcess(args, std::chrono::seconds(20));
    return res.exited && res.status == 0 && res.out.find("Verified OK") != std::string::npos;
  }

  // SEQUENCE { INTEGER r, INTEGER s } of two 32-byte halves.
  static std::vector<uint8_t> Der(const uint8_t* raw) {
    std::vector<uint8_t> body;
    for (int i = 0; i < 2; i++) {
      const uint8_t* n = raw + 32 * i;
      // DER wants the shortest form of a number, so leading zeros go. Stopping at 31 leaves at
      // least one byte even for a zero value, which keeps v[0] valid.
      size_t skip = 0;
      while (skip < 31 && n[skip] == 0) skip++;
      std::vector<uint8_t> v(n + skip, n + 32);
      // DER integers are signed, so a first byte of 0x80 or more needs a zero before it to stay
      // positive. A half starting 00 9A loses its zero above and gets it back here, while one
      // starting 00 1A stays at 31 bytes.
      if (v[0] & 0x80) v.insert(v.begin(), 0);
      body.push_back(0x02);
      body.push_back(static_cast<uint8_t>(v.size()));
      body.insert(body.end(), v.begin(), v.end());
    }
    // One length byte is enough: two numbers of at most 33 bytes with 2 header bytes each make 70,
    // below the 128 where DER changes to the long form.
    std::vector<uint8_t> der{0x30, static_cast<uint8_t>(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    return der;
  }

  std::string m_OpenSSL, m_Dir, m_Certs;
  IdentHash m_Ident;
};

}  // namespace

// The name comes from the issuer's common name, not the subject's: this
// certificate's subject says "decoy", its issuer "acme.family".
TEST_F(FamilyTest, NameFromIssuerAndOpenSSLSignatureVerifies) {
  std::string caKey = NewKey("ca"), acmeKey = NewKey("acme");
  std::string caCert = SelfSigned(caKey, "/O=Family CA/CN=acme.family", m_Dir + "/ca.crt");
  Run({"req", "-new", "-key", acmeKey, "-subj", "/CN=decoy.family", "-out", m_Dir + "/acme.csr"});
  // Signing the request with the CA's key makes the CA's subject the issuer of the new
  // certificate. ca.crt itself stays outside the family folder and is not loaded.
  Run({"x509", "-req", "-in", m_Dir + "/acme.csr", "-CA", caCert, "-CAkey", caKey, "-set_serial",
       "7", "-days", "2", "-out", FamilyCert("acme.crt")});
  Families families;
  families.LoadCertificate(FamilyCert("acme.crt"));
  // Ids start at 1, and 0 stands for an unknown name. The lookup uses the name without its
  // ".family" ending.
  EXPECT_EQ(families.GetFamilyID("acme"), 1);
  EXPECT_EQ(families.GetFamilyID("decoy"), 0);

  std::string sig = OpenSSLSignature(acmeKey, "acme", m_Ident);
  EXPECT_TRUE(families.VerifyFamily("acme", m_Ident, sig));
  IdentHash other = m_Ident;
  other[31] ^= 1;
  EXPECT_FALSE(families.VerifyFamily("acme", other, sig));
  // Signed by the CA's key, which the certificate does not carry.
  EXPECT_FALSE(families.VerifyFamily("acme", m_Ident, OpenSSLSignature(caKey, "acme", m_Ident)));

  // There is room for one byte more than a signature, so that the same valid bytes can be sent one
  // short and one long; only the length differs from the text accepted above.
  uint8_t raw[65];
  ASSERT_EQ(Base64ToByteStream(sig, raw, 64), 64u);
  raw[64] = 0;
  EXPECT_FALSE(families.VerifyFamily("acme", m_Ident, ByteStreamToBase64(raw, 63)));
  EXPECT_FALSE(families.VerifyFamily("acme", m_Ident, ByteStreamToBase64(raw, 65)));
  EXPECT_FALSE(families.VerifyFamily("acme", m_Ident, "not base64"));

  // A family without certificate cannot be checked and passes without an id.
  EXPECT_TRUE(families.VerifyFamily("nobody", m_Ident, "garbage"));
  EXPECT_EQ(families.GetFamilyID("nobody"), 0);
}

// Four files end in .crt, of which only acme and beta give a usable family. The others show what
// happens to an RSA key, to a file that is no certificate and to a file with another ending.
TEST_F(FamilyTest, LoadingTheFolder) {
  std::string acmeKey = NewKey("acme"), betaKey = NewKey("beta");
  SelfSigned(acmeKey, "/CN=acme.family", FamilyCert("acme.crt"));
  SelfSigned(betaKey, "/CN=beta", FamilyCert("beta.crt"));  // no suffix: the name as it is
  Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m_Dir + "/rsa.key", "-subj",
       "/CN=rsa.family", "-days", "2", "-out", FamilyCert("rsa.crt")});
  // The copy is a valid certificate, so only its file name can be the reason for ignoring it.
  stdfs::copy_file(FamilyCert("acme.crt"), FamilyCert("x.crt.bak"));
  datatest::WriteFile(FamilyCert("broken.crt"), {'n', 'o', 'p', 'e'});

  testutil::LogCapture cap(eLogDebug);
  Families families;
  families.LoadCertificates();
  EXPECT_TRUE(cap.WaitFor("Family: ignoring file " + FamilyCert("x.crt.bak")));
  EXPECT_TRUE(cap.WaitFor("Family: elliptic curve -1 is not supported"));
  EXPECT_TRUE(cap.WaitFor("Family: Can't open certificate file " + FamilyCert("broken.crt")));
  EXPECT_TRUE(cap.WaitFor("Family: 4 certificates loaded"));  // failed loads count too
  int32_t acme = families.GetFamilyID("acme"), beta = families.GetFamilyID("beta");
  // The order in which a folder is listed is not fixed, so either family may come first. That the
  // ids are 1 and 2 also shows that the files that failed took no id.
  EXPECT_TRUE((acme == 1 && beta == 2) || (acme == 2 && beta == 1)) << acme << " " << beta;
  EXPECT_EQ(families.GetFamilyID("rsa"), 0);
  EXPECT_TRUE(families.VerifyFamily("beta", m_Ident, OpenSSLSignature(betaKey, "beta", m_Ident)));

  testutil::RemoveTree(m_Certs + "/family");
  // Cleared so that the message awaited below can come only from the second load.
  cap.Clear();
  Families none;
  none.LoadCertificates();
  EXPECT_TRUE(cap.WaitFor("Family: Can't load family certificates from " + m_Certs + "/family"));
}

TEST_F(FamilyTest, DuplicateNameKeepsTheFirst) {
  std::string firstKey = NewKey("first"), secondKey = NewKey("second");
  SelfSigned(firstKey, "/CN=acme.family", FamilyCert("a.crt"));
  // The organization differs but the common name does not, so the two certificates clash although
  // their issuer lines are not the same.
  SelfSigned(secondKey, "/O=Other/CN=acme.family", FamilyCert("b.crt"));
  testutil::LogCapture cap(eLogError);
  Families families;
  families.LoadCertificate(FamilyCert("a.crt"));
  families.LoadCertificate(FamilyCert("b.crt"));
  EXPECT_TRUE(cap.WaitFor("Family: Duplicated family name acme"));
  EXPECT_EQ(families.GetFamilyID("acme"), 1);
  // The id alone does not tell which certificate was kept; the signatures do, since each key fits
  // only its own certificate.
  EXPECT_TRUE(families.VerifyFamily("acme", m_Ident, OpenSSLSignature(firstKey, "acme", m_Ident)));
  EXPECT_FALSE(families.VerifyFamily("acme", m_Ident, OpenSSLSignature(secondKey, "acme", m_Ident)));
}

// Name and hash may fill 100 bytes: 68 bytes of name pass, 69 do not. A
// common name holds at most 64 characters, so the long names come from an
// issuer line that goes on after the common name.
TEST_F(FamilyTest, NameLengthLimit) {
  std::string key = NewKey("long");
  // 60 characters plus the 8 of "/OU=abcd" make 68, and one more letter makes 69. With the 32 hash
  // bytes that is 100 and 101.
  std::string cn(60, 'n');
  SelfSigned(key, "/CN=" + cn + "/OU=abcd", FamilyCert("68.crt"));
  SelfSigned(key, "/CN=" + cn + "/OU=abcde", FamilyCert("69.crt"));
  Families families;
  families.LoadCertificate(FamilyCert("68.crt"));
  families.LoadCertificate(FamilyCert("69.crt"));
  std::string name68 = cn + "/OU=abcd", name69 = cn + "/OU=abcde";
  ASSERT_EQ(name68.size(), 68u);
  ASSERT_NE(families.GetFamilyID(name68), 0);
  // Loading accepts the longer name too; the limit applies only when a signature is checked or
  // made.
  ASSERT_NE(families.GetFamilyID(name69), 0);
  EXPECT_TRUE(families.VerifyFamily(name68, m_Ident, OpenSSLSignature(key, name68, m_Ident)));
  testutil::LogCapture cap(eLogError);
  // openssl's signature over the long name is a proper one, so the rejection comes from the length
  // alone.
  EXPECT_FALSE(families.VerifyFamily(name69, m_Ident, OpenSSLSignature(key, name69, m_Ident)));
  EXPECT_TRUE(cap.WaitFor("Family: " + name69 + " is too long"));

  // Signing keeps to the same limit. The key file is named after the family.
  std::string fam68(68, 'f'), fam69(69, 'f');
  stdfs::copy_file(key, m_Dir + "/data/family/" + fam68 + ".key");
  stdfs::copy_file(key, m_Dir + "/data/family/" + fam69 + ".key");
  std::string sig = CreateFamilySignature(fam68, m_Ident);
  // 64 bytes in Base64 take 22 groups of 4 characters, padding included.
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_TRUE(OpenSSLVerifies(key, fam68, m_Ident, sig));
  cap.Clear();
  EXPECT_EQ(CreateFamilySignature(fam69, m_Ident), "");
  EXPECT_TRUE(cap.WaitFor("Family: " + fam69 + " is too long"));
}

TEST_F(FamilyTest, OwnSignature) {
  std::string key = NewKey("own");
  stdfs::copy_file(key, m_Dir + "/data/family/own.key");
  SelfSigned(key, "/CN=own.family", FamilyCert("own.crt"));
  Families families;
  families.LoadCertificate(FamilyCert("own.crt"));
  for (int i = 0; i < 4; i++) {  // r and s with leading zero bytes come up now and then
    m_Ident.Randomize();
    std::string sig = CreateFamilySignature("own", m_Ident);
    ASSERT_EQ(sig.size(), 88u);
    EXPECT_TRUE(families.VerifyFamily("own", m_Ident, sig));
    // Checked by openssl as well, because a mistake shared by the router's signer and verifier
    // would cancel out in the line above.
    EXPECT_TRUE(OpenSSLVerifies(key, "own", m_Ident, sig));
  }

  testutil::LogCapture cap(eLogWarning);
  EXPECT_EQ(CreateFamilySignature("missing", m_Ident), "");
  EXPECT_TRUE(cap.WaitFor("Family: Can't open keys file: " + m_Dir + "/data/family/missing.key"));
  Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
       m_Dir + "/data/family/rsa.key"});
  // An unusable key gives the same empty text as a missing file, so the log is what tells the two
  // apart.
  EXPECT_EQ(CreateFamilySignature("rsa", m_Ident), "");
  EXPECT_TRUE(cap.WaitFor("Family: elliptic curve -1 is not supported"));
}
