#ifndef TESTS_TOOLS_HARNESS_LINES_H
#define TESTS_TOOLS_HARNESS_LINES_H

// The lines in which the harness notes what it sent and what it received,
// "<size> <SHA-256 in lower-case hex>\n", and the files a test reads them
// from while they grow.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace harness {

// The line of len bytes at data.
std::string Line(const uint8_t* data, size_t len);

// The line of bytes that come in pieces.
class LineHash {
 public:
  LineHash();
  void Update(const uint8_t* data, size_t len);
  uint64_t Size() const { return m_Size; }
  // The line of everything so far; the hash ends with it.
  std::string Finish();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_Ctx;
  uint64_t m_Size = 0;
};

// Lines are flushed one by one, from any thread.
class LineFile {
 public:
  LineFile() = default;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();
  // An empty path writes nowhere; false when the file cannot be made.
  bool Open(const std::string& path);
  void Write(const std::string& line);

 private:
  std::mutex m_Mutex;
  std::FILE* m_File = nullptr;
};

}  // namespace harness

#endif
