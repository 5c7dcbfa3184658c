// Signed bundles: the header of a real published bundle and its 100 records,
// our own bundle signed through the openssl command line, and every way a
// bundle is refused when its signature must verify.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "NetDbTestHelpers.h"
#include "ReseedTestHelpers.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "data/RouterInfo.h"
#include "netdb/ReseedSU3.h"
#include "netdb/ReseedZIP.h"

namespace {

using namespace reseedtest;
using i2p::data::ReadSU3Header;
using i2p::data::ReadZIPEntries;
using i2p::data::SU3Header;

// Checks how bundles are read, verified and refused, using one published sample and bundles built
// on the spot. The refusal tests share a pattern: build a good bundle, spoil a copy, write it to
// m_Work, pass it to ProcessSU3File, then check the returned count, the log and the router
// database. Where signatures matter, a CertificatesFolder is put in place first and
// LoadCertificates then fills the map of signing keys, in which a bundle's signer ID is looked up.
// kSigner is the ID under which signer.crt appears there.
const char kSigner[] = "test-signer@vantro.test";

std::string Sample() { return testutil::FixturesDir() + "/i2pseeds-sample.su3"; }

class ReseedSU3 : public ReseedTest {};

TEST_F(ReseedSU3, SampleBundleHeaderAndRecords) {
  std::ifstream s(Sample(), std::ios::binary);
  ASSERT_TRUE(s.is_open());
  SU3Header h;
  ASSERT_TRUE(ReadSU3Header(s, h));
  EXPECT_EQ(h.signatureType, 6);
  // 512 bytes are 4096 bits, the size of a signature made with an RSA key of that length.
  EXPECT_EQ(h.signatureLength, 512);
  EXPECT_EQ(h.fileType, 0);
  EXPECT_EQ(h.contentType, 3);
  EXPECT_EQ(h.signerId, "admin@stormycloud.org");
  // Comparing through c_str() stops at the first zero byte, so the padding does not count;
  // comparing whole strings would include it.
  EXPECT_STREQ(h.version.c_str(), "1763092801");  // the field is zero-padded
  auto size = std::filesystem::file_size(Sample());
  // The three parts must add up to the file size exactly, with nothing left over after the
  // signature. The cast makes the sum 64 bits wide.
  EXPECT_EQ(static_cast<uint64_t>(h.contentStart) + h.contentLength + h.signatureLength, size);

  // Each entry against the copy unpacked by the independent reader, and as
  // a record whose own signature verifies.
  std::map<std::string, Bytes> entries;
  // No seek comes in between: ReadSU3Header has to leave the stream at the start of the content,
  // where this call picks it up.
  int taken = ReadZIPEntries(s, h.contentLength, [&](const std::string& name, const uint8_t* d,
                                                     size_t len) {
    // The bytes are copied into the map, so the checks after the read do not rely on the reader's
    // buffer.
    entries[name] = Bytes(d, d + len);
    return true;
  });
  EXPECT_EQ(taken, 100);
  // The count above is of entries taken, this one of distinct names. With both at 100, no name
  // occurs twice.
  ASSERT_EQ(entries.size(), 100u);
  for (const auto& [name, bytes] : entries) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes, ReadFile(testutil::FixturesDir() + "/routerinfos/" + name));
    i2p::data::RouterInfo ri(bytes.data(), bytes.size());
    EXPECT_FALSE(ri.IsUnreachable());
    // A record's file name carries its identity hash, so this ties the name in the archive to the
    // router that the bytes describe.
    EXPECT_EQ("routerInfo-" + ri.GetIdentHashBase64() + ".dat", name);
  }
}

TEST_F(ReseedSU3, SampleWithoutItsCertificateIsRefused) {
  SetReseedOptions({"--reseed.verify=true"});
  // The folder holds the test signer's certificate alone, so the sample's signer has no key, and
  // with verification on the bundle is refused before a router reaches the database.
  CertificatesFolder certs({CertsDir() + "/signer.crt"});
  TestReseeder reseeder(db);
  reseeder.LoadCertificates();
  testutil::LogCapture log;
  EXPECT_EQ(reseeder.ProcessSU3File(Sample()), 0);
  EXPECT_TRUE(log.Contains("Reseed: Certificate for admin@stormycloud.org not loaded"));
  EXPECT_TRUE(log.Contains("Reseed: SU3 verification failed"));
  EXPECT_EQ(db.GetNumRouters(), 0u);
}

TEST_F(ReseedSU3, SignerModulusMatchesOpenSSL) {
  CertificatesFolder certs({CertsDir() + "/signer.crt"});
  TestReseeder reseeder(db);
  reseeder.LoadCertificates();
  // Asserted and not just expected, because at() further down throws if the key is missing.
  ASSERT_EQ(reseeder.GetSigningKeys().count(kSigner), 1u);
  auto r = testutil::RunProcess({FindProgram("openssl"), "x509", "-noout", "-modulus", "-in",
                                 CertsDir() + "/signer.crt"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  // openssl prints "Modulus=", the digits and a line end. "Modulus=C0FF\n" becomes "C0FF" here
  // once the next line has cut the line end, and "c0ff" after the conversion that matches ToHex.
  std::string expected = r.out.substr(r.out.find('=') + 1);
  expected.erase(expected.find_last_not_of("\r\n") + 1);
  const auto& key = reseeder.GetSigningKeys().at(kSigner);
  std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
  EXPECT_EQ(netdbtest::ToHex(key.data(), key.size()), expected);
}

// Every form of the content is read by the ZIP tests; here two, signed.
TEST_F(ReseedSU3, OwnSignedBundleVerifies) {
  SetReseedOptions({"--reseed.verify=true"});
  CertificatesFolder certs({CertsDir() + "/signer.crt"});
  for (const char* form : {"stored", "descriptor"}) {
    SCOPED_TRACE(form);
    // Both forms carry the same five records. Without clearing, those from the first pass would
    // still be there and HasAll would prove nothing about the second.
    db.ClearRouterInfos();
    auto args = std::vector<std::string>{"--form", form, "--key", CertsDir() + "/signer.key"};
    args.insert(args.end(), Records().begin(), Records().end());
    auto path = Bundle(std::string(form) + ".su3", args);
    TestReseeder reseeder(db);
    reseeder.LoadCertificates();
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ProcessSU3File(path), 5);
    EXPECT_TRUE(HasAll(Records()));
    EXPECT_FALSE(log.Contains("Reseed: SU3 verification failed"));
  }
}

// The header's fields: signature type at 8, signature length at 10, signer
// ID after the 40-byte header and the version.
void SetField16(Bytes& b, size_t offset, uint16_t v) {
  // High byte first, as the header stores its numbers: 256 is written as 1, 0 and 11 as 0, 11.
  b[offset] = v >> 8;
  b[offset + 1] = v & 0xFF;
}

// n must not exceed the size, or the unsigned subtraction wraps round to a huge length.
void Cut(Bytes& b, size_t n) { b.resize(b.size() - n); }

TEST_F(ReseedSU3, RefusedWhenTheSignatureDoesNotHold) {
  SetReseedOptions({"--reseed.verify=true"});
  CertificatesFolder certs({CertsDir() + "/signer.crt"});
  auto args = std::vector<std::string>{"--key", CertsDir() + "/signer.key"};
  args.insert(args.end(), Records().begin(), Records().end());
  const Bytes good = ReadFile(Bundle("good.su3", args));
  // Index 1 is the key's path, right after "--key". It is put back before the next option goes in
  // at the front, which moves the path to index 2.
  args[1] = CertsDir() + "/other_signer.key";
  const Bytes otherKey = ReadFile(Bundle("other.su3", args));
  args[1] = CertsDir() + "/signer.key";
  args.insert(args.begin(), "--digest-tail-only");
  const Bytes tailOnly = ReadFile(Bundle("tail.su3", args));
  // That makes 50, the first letter of the signer ID. Writing 'T' there turns test-signer into
  // Test-signer, an ID without a certificate, so the lookup must respect case.
  const size_t signer = 40 + 10;  // the version is 10 digits
  // Each row spoils one thing and names the warning it must cause. For the 256 and 64 byte
  // signatures the field and the file are shortened together (512 - 256 = 256, 512 - 448 = 64), so
  // that the length itself is refused and not a mismatch with the file. The rows that cut the file
  // alone get the "shorter than its header says" warning. Flipping byte 30 shows that the
  // signature covers header bytes too, even those the reader does not use.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* warning;
  } cases[] = {
      {"content byte flipped", [](Bytes& b) { b[300] ^= 1; }, "Reseed: SU3 signature verification failed"},
      {"unread header byte flipped", [](Bytes& b) { b[30] ^= 1; }, "Reseed: SU3 signature verification failed"},
      {"signature byte flipped", [](Bytes& b) { b.back() ^= 1; }, "Reseed: SU3 signature verification failed"},
      {"signed with another key", [&](Bytes& b) { b = otherKey; }, "Reseed: SU3 signature verification failed"},
      {"a block that only ends in the digest", [&](Bytes& b) { b = tailOnly; },
       "Reseed: SU3 signature verification failed"},
      {"no signature", [](Bytes& b) { std::fill(b.end() - 512, b.end(), 0); },
       "Reseed: SU3 signature verification failed"},
      {"unknown signer", [&](Bytes& b) { b[signer] = 'T'; },
       "Reseed: Certificate for Test-signer@vantro.test not loaded"},
      {"signature type 11", [](Bytes& b) { SetField16(b, 8, 11); }, "Reseed: Signature type 11 is not supported"},
      {"signature of 256 bytes", [](Bytes& b) { SetField16(b, 10, 256); Cut(b, 256); },
       "Reseed: Signature length 256 is not supported"},
      {"signature of 64 bytes", [](Bytes& b) { SetField16(b, 10, 64); Cut(b, 448); },
       "Reseed: Signature length 64 is not supported"},
      {"signature cut short", [](Bytes& b) { Cut(b, 10); }, "Reseed: SU3 file is shorter than its header says"},
      {"256 bytes where 512 are announced", [](Bytes& b) { Cut(b, 256); },
       "Reseed: SU3 file is shorter than its header says"},
      {"content length beyond the file", [](Bytes& b) { b[16] = 0x7F; },
       "Reseed: SU3 file is shorter than its header says"},
  };
  const std::string path = m_Work + "/bad.su3";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's damage out of the next.
    Bytes b = good;
    c.spoil(b);
    WriteFile(path, b);
    TestReseeder reseeder(db);
    reseeder.LoadCertificates();
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ProcessSU3File(path), 0);
    EXPECT_TRUE(log.Contains(c.warning));
    EXPECT_TRUE(log.Contains("Reseed: SU3 verification failed"));
    EXPECT_EQ(db.GetNumRouters(), 0u);
  }
  // and the unspoilt bundle passes
  WriteFile(path, good);
  TestReseeder reseeder(db);
  reseeder.LoadCertificates();
  // The control: same path, same certificate, same options. Had this failed too, the refusals
  // above would prove nothing about the spoiling.
  EXPECT_EQ(reseeder.ProcessSU3File(path), 5);
}

TEST_F(ReseedSU3, WithoutVerificationSignerAndSignatureAreIgnored) {
  // With verification on, either choice would be enough for a refusal: there is no certificate for
  // this signer, and type 11 is not supported. Here nothing turns it on and no certificates are
  // loaded, yet all five records are taken.
  auto args = std::vector<std::string>{"--signer", "nobody@vantro.test", "--sig-type", "11"};
  args.insert(args.end(), Records().begin(), Records().end());
  auto path = Bundle("unsigned.su3", args);
  TestReseeder reseeder(db);
  EXPECT_EQ(reseeder.ProcessSU3File(path), 5);
  EXPECT_TRUE(HasAll(Records()));
}

TEST_F(ReseedSU3, HeaderRefusals) {
  auto args = std::vector<std::string>{"--zip-only"};
  args.insert(args.end(), Records().begin(), Records().end());
  const Bytes zip = ReadFile(Bundle("plain.zip", args));
  // Replaces "--zip-only" in place, so the records after it stay and the same content is now
  // wrapped as SU3.
  args[0] = "--sig-type=6";
  const Bytes good = ReadFile(Bundle("good.su3", args));
  // Verification is not turned on in this test, so the refusals come from reading the header. A
  // length of 20 ends within the fixed 40 bytes; 55 keeps those, the 10 digits of the version and
  // five characters of the signer ID.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* error;
  } cases[] = {
      {"byte 6 not zero", [](Bytes& b) { b[6] = 1; }, "Reseed: Unexpected SU3 magic number"},
      {"a plain ZIP", [&](Bytes& b) { b = zip; }, "Reseed: Unexpected SU3 magic number"},
      {"file type 1", [](Bytes& b) { b[25] = 1; }, "Reseed: Can't handle file type 1"},
      {"content type 2", [](Bytes& b) { b[27] = 2; }, "Reseed: Unexpected content type 2"},
      {"ends inside the header", [](Bytes& b) { b.resize(20); }, "Reseed: SU3 header is truncated"},
      {"ends inside the signer", [](Bytes& b) { b.resize(55); }, "Reseed: SU3 header is truncated"},
  };
  const std::string path = m_Work + "/bad.su3";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.spoil(b);
    WriteFile(path, b);
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ProcessSU3File(path), 0);
    EXPECT_TRUE(log.Contains(c.error));
    EXPECT_EQ(db.GetNumRouters(), 0u);
  }
  // A path that does not exist is handled like a bad bundle: a result of 0 and a log line, with no
  // exception.
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  EXPECT_EQ(reseeder.ProcessSU3File(m_Work + "/none.su3"), 0);
  EXPECT_TRUE(log.Contains("Reseed: Can't open file " + m_Work + "/none.su3"));
}

TEST_F(ReseedSU3, CertificatesFolder) {
  // One usable certificate among files that are not, or that are not one.
  auto nocn = m_Work + "/nocn.crt";
  // Made on the spot: a valid certificate whose subject has an organisation but no common name,
  // which leaves no signer ID to file its key under.
  auto r = testutil::RunProcess({FindProgram("openssl"), "req", "-x509", "-new", "-key",
                                 CertsDir() + "/short_signer.key", "-subj", "/O=No Common Name",
                                 "-days", "1", "-out", nocn});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  CertificatesFolder certs({CertsDir() + "/signer.crt", CertsDir() + "/ca.crt", nocn});
  // The temporary stream is closed at the end of the statement, so the contents are on disk before
  // LoadCertificates reads the folder.
  std::ofstream(certs.ReseedPath() + "/broken.crt") << "-----BEGIN CERTIFICATE-----\nAAAA\n";
  std::ofstream(certs.ReseedPath() + "/notes.txt") << "not a certificate";
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.LoadCertificates();
  EXPECT_TRUE(log.Contains("Reseed: Ignoring file " + certs.ReseedPath() + "/notes.txt"));
  EXPECT_TRUE(log.Contains("Reseed: Can't open certificate file " + certs.ReseedPath() + "/broken.crt"));
  EXPECT_TRUE(log.Contains("Reseed: Can't extract RSA key from " + certs.ReseedPath() + "/ca.crt"));
  EXPECT_TRUE(log.Contains("Reseed: Can't find CN field in " + certs.ReseedPath() + "/nocn.crt"));
  // The four are the .crt files: signer, ca, nocn and broken. notes.txt is ignored and not
  // counted, and of the four just signer.crt yields a usable key, as the size check below shows.
  EXPECT_TRUE(log.Contains("Reseed: 4 certificates loaded"));
  // Asserted because begin() of an empty map must not be dereferenced.
  ASSERT_EQ(reseeder.GetSigningKeys().size(), 1u);
  EXPECT_EQ(reseeder.GetSigningKeys().begin()->first, kSigner);
}

TEST_F(ReseedSU3, MissingCertificatesFolder) {
  // The folder set here is the parent; the loader looks in its "reseed" subfolder, as the logged
  // path shows. If that is missing, the key map stays empty and the call returns normally.
  i2p::fs::SetCertsDir(m_Work + "/nowhere");
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.LoadCertificates();
  EXPECT_TRUE(log.Contains("Reseed: Can't load reseed certificates from " + m_Work + "/nowhere/reseed"));
  EXPECT_TRUE(reseeder.GetSigningKeys().empty());
}

}  // namespace
