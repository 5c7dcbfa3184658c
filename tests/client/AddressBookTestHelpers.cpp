/*
 * Makes identities from random signing keys and gives a test its own data folder and options. A
 * DataFolder first makes its folder the process's data folder and then parses the options; its
 * destructor parses an empty list before it removes the tree. Both settings belong to the whole
 * process, so the lives of two DataFolders must not overlap.
 */
#include "AddressBookTestHelpers.h"

#include <fstream>
#include <sstream>

#include "base/Config.h"
#include "base/FS.h"
#include "common/Options.h"
#include "common/TestPaths.h"
#include "crypto/Random.h"

namespace booktest {

std::shared_ptr<const i2p::data::IdentityEx> MakeIdentity(uint16_t signingType) {
  uint8_t signingKey[128];
  i2p::crypto::RandBytes(signingKey, sizeof(signingKey));
  // the encryption area is filler, as in every destination identity
  if (signingType == 0) return std::make_shared<i2p::data::IdentityEx>(nullptr, signingKey, 0, 0);
  return std::make_shared<i2p::data::IdentityEx>(nullptr, signingKey, signingType,
                                                 i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
}

void SetOptions(std::vector<std::string> args) {
  i2p::config::Init();
  testutil::ParseCommandLine(std::move(args), "test_client");
  i2p::config::Finalize();
}

DataFolder::DataFolder(const std::string& tag, std::vector<std::string> options)
    : m_Path(testutil::MakeTempDir(tag)) {
  i2p::fs::DetectDataDir(m_Path);
  SetOptions(std::move(options));
}

DataFolder::~DataFolder() {
  SetOptions({});
  testutil::RemoveTree(m_Path);
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream dies at the end of the statement, which flushes and closes the file, so a
  // ReadText right after it sees the text.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace booktest
