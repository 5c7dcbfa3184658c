// The operator's key from its certificate file: the first PEM block, any
// label, text before it skipped; what is not an RSA certificate fails.

#include <gtest/gtest.h>

#include <string>

#include "launcher/CertKey.h"
#include "launcher/LauncherTestHelpers.h"

namespace {

using namespace launchertest;

// Cuts from the BEGIN line through the END line with its line end, dropping any text that openssl
// put in front. The input must hold a block whose END line is terminated.
std::string Block(const std::string& pem) {
  auto begin = pem.find("-----BEGIN"), end = pem.find("-----END");
  return pem.substr(begin, pem.find('\n', end) + 1 - begin);
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched word
  // is not replaced again. For the label case this changes both the BEGIN and the END line, which
  // must agree.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(CertKey, FirstPemBlockOfAnyLabel) {
  const std::string pem = Block(ReadFile(CertsDir() + "/signer.crt"));
  ASSERT_FALSE(pem.empty());
  const std::string other = Block(ReadFile(CertsDir() + "/server.crt"));
  // The last case is a well-formed block, so it gets through the PEM step and has to fail with the
  // certificate's message instead.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    const char* error;
  } cases[] = {
      {"the certificate", pem, true, ""},
      {"text before it", "issued for the launcher\nsee below\n" + pem, true, ""},
      {"another label", Replace(pem, "CERTIFICATE", "SOMETHING"), true, ""},
      {"a second block is not looked at", pem + "garbage after\n" + other, true, ""},
      {"no PEM block", "just text\n", false, "no se pudo decodificar el PEM del certificado"},
      {"empty", "", false, "no se pudo decodificar el PEM del certificado"},
      {"an HTML error page", "<html><body>500</body></html>", false, "no se pudo decodificar el PEM del certificado"},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n", false,
       "x509: certificado mal formado"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto key = quillgate::PublicKeyFromPem(c.text, error);
    EXPECT_EQ(bool(key), c.ok) << c.what << ": " << error;
    // The text is compared only for failing cases; each case starts with an empty error, so none
    // can pass on an earlier message.
    if (!c.ok) EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST(CertKey, FromAFile) {
  std::string error;
  EXPECT_TRUE(quillgate::LoadPublicKeyFromCert(CertsDir() + "/signer.crt", error)) << error;
  EXPECT_FALSE(quillgate::LoadPublicKeyFromCert(CertsDir() + "/no-such.crt", error));
  // The message must name the file, so that whoever reads it knows which path was tried.
  EXPECT_NE(error.find("no-such.crt"), std::string::npos) << error;
  // a private key in PEM is no certificate
  EXPECT_FALSE(quillgate::LoadPublicKeyFromCert(CertsDir() + "/signer.key", error));
}

}  // namespace
