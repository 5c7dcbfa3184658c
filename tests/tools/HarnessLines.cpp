/*
 * Turns bytes into "<size> <digest>" lines, either in one call or piece by piece, and appends such
 * lines to a file under a lock. Both ways end in the same formatter, so a sender's line and a
 * receiver's line can be compared as text.
 */
#include "tools/HarnessLines.h"

#include <openssl/sha.h>

#include "base/Log.h"

namespace harness {

namespace {

// Each byte gives its high half first: 0xa7 becomes "a7".
std::string LineOf(uint64_t size, const uint8_t* digest) {
  static const char* hex = "0123456789abcdef";
  std::string line = std::to_string(size) + " ";
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; i++) {
    line += hex[digest[i] >> 4];
    line += hex[digest[i] & 0x0f];
  }
  return line + "\n";
}

}  // namespace

std::string Line(const uint8_t* data, size_t len) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, len, digest);
  return LineOf(len, digest);
}

LineHash::LineHash() : m_Ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(m_Ctx.get(), EVP_sha256(), nullptr);
}

void LineHash::Update(const uint8_t* data, size_t len) {
  EVP_DigestUpdate(m_Ctx.get(), data, len);
  m_Size += len;
}

std::string LineHash::Finish() {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_DigestFinal_ex(m_Ctx.get(), digest, &len);
  return LineOf(m_Size, digest);
}

LineFile::~LineFile() {
  if (m_File) std::fclose(m_File);
}

bool LineFile::Open(const std::string& path) {
  // Success with no file open; Write then drops its lines.
  if (path.empty()) return true;
  m_File = std::fopen(path.c_str(), "w");
  if (!m_File) LogPrint(eLogError, "Harness: Can't write ", path);
  return m_File != nullptr;
}

void LineFile::Write(const std::string& line) {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (!m_File) return;
  std::fputs(line.c_str(), m_File);
  // Without the flush a reader of the growing file would see lines late.
  std::fflush(m_File);
}

}  // namespace harness
