#ifndef TESTS_CLIENT_ADDRESS_BOOK_TEST_HELPERS_H
#define TESTS_CLIENT_ADDRESS_BOOK_TEST_HELPERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/Identity.h"

namespace booktest {

// A destination identity with random keys of the signing type: Ed25519 with an
// X25519 key by default; type 0 gives the DSA identity with a null certificate.
std::shared_ptr<const i2p::data::IdentityEx> MakeIdentity(uint16_t signingType = 7);

// Options as if given on the command line (nothing else set); the table is
// finalised.
void SetOptions(std::vector<std::string> args);

// A fresh data folder, made the process's data folder for the life of the
// object, with the options given.
class DataFolder {
 public:
  explicit DataFolder(const std::string& tag, std::vector<std::string> options = {});
  ~DataFolder();
  const std::string& Path() const { return m_Path; }
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

}  // namespace booktest

#endif
