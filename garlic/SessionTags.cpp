/*
 * Maintains the table from incoming session tags to AES decryptors and carries it across a restart
 * in a file. WriteTagsFile stores the unexpired entries and swaps the finished file into place;
 * ReadTagsFile merges them back and removes the file, and CleanUpTagsFiles drops files that nobody
 * read in time. Writer and reader share one record layout: time at byte 0, tag at 4, key at 36.
 */
#include "garlic/SessionTags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/ByteOrder.h"
#include "base/FS.h"
#include "base/Log.h"
#include "garlic/GarlicClock.h"

namespace i2p {
namespace garlic {

void SetIncomingTag(IncomingSessionTags& tags, const uint8_t* tag,
                    std::shared_ptr<AESDecryption> decryption, uint32_t ts) {
  SessionTag key(tag, ts);
  auto it = tags.find(key);
  if (it != tags.end())
    it->second = std::move(decryption);
  else
    tags.emplace(key, std::move(decryption));
}

std::string GetTagsFilePath(const data::IdentHash& ident) {
  return i2p::fs::DataDirPath("tags", ident.ToBase32() + ".tags");
}

namespace {

bool WriteAll(int fd, const uint8_t* buf, size_t len) {
  while (len > 0) {
    // A write may take only part of the buffer, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteTagsFile(const std::string& path, const IncomingSessionTags& tags, uint32_t now) {
  std::vector<uint8_t> records;
  records.reserve(tags.size() * TAGS_FILE_RECORD_SIZE);
  for (const auto& [tag, decryption] : tags) {
    if (now >= tag.GetCreationTime() + INCOMING_TAGS_EXPIRATION_TIMEOUT) continue;
    uint8_t record[TAGS_FILE_RECORD_SIZE];
    htobuf32(record, tag.GetCreationTime());
    std::memcpy(record + 4, tag.data(), SESSION_TAG_SIZE);
    std::memcpy(record + 4 + SESSION_TAG_SIZE, decryption->GetKey().data(), SESSION_KEY_SIZE);
    records.insert(records.end(), record, record + TAGS_FILE_RECORD_SIZE);
  }
  // The keys must never be readable by others, not even for a moment, and a
  // crash while writing must not leave half a file under the real name.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on creating the file, so the owner-only mode applies from the start. It would
  // also fail on a leftover temporary file, which is why that is unlinked first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    LogPrint(eLogError, "Garlic: Can't create tags file ", tmp, ": ", std::strerror(errno));
    return false;
  }
  bool ok = WriteAll(fd, records.data(), records.size());
  // Some write errors are reported only on close, so its result decides too whether the file may
  // replace the old one.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    LogPrint(eLogError, "Garlic: Can't write tags file ", tmp, ": ", std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    LogPrint(eLogError, "Garlic: Can't replace tags file ", path, ": ", std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

size_t ReadTagsFile(const std::string& path, IncomingSessionTags& tags, uint32_t now) {
  size_t added = 0;
  uint32_t lastModified = i2p::fs::GetLastUpdateTime(path);
  if (now < static_cast<uint64_t>(lastModified) + INCOMING_TAGS_EXPIRATION_TIMEOUT) {
    std::ifstream f(path, std::ifstream::binary);
    uint8_t record[TAGS_FILE_RECORD_SIZE];
    // A trailing fragment shorter than 68 bytes makes read fail and ends the loop without being
    // used.
    while (f && f.read(reinterpret_cast<char*>(record), TAGS_FILE_RECORD_SIZE)) {
      uint32_t ts = buf32toh(record);
      if (now >= static_cast<uint64_t>(ts) + INCOMING_TAGS_EXPIRATION_TIMEOUT) continue;
      // The tag's age starts again: one created at 1000 and read at 1500 now expires at 2460, not
      // 1960.
      SessionTag tag(record + 4, now);
      if (tags.count(tag)) continue;
      // Each record gets a decryptor of its own, even where several tags shared one before they
      // were written.
      tags.emplace(tag, std::make_shared<AESDecryption>(record + 4 + SESSION_TAG_SIZE));
      added++;
    }
  }
  i2p::fs::Remove(path);
  return added;
}

void CleanUpTagsFiles(const std::string& dir) {
  std::vector<std::string> files;
  i2p::fs::ReadDir(dir, files);
  uint64_t now = GetGarlicSeconds();
  for (const auto& file : files) {
    if (static_cast<uint64_t>(i2p::fs::GetLastUpdateTime(file)) + INCOMING_TAGS_EXPIRATION_TIMEOUT <= now)
      i2p::fs::Remove(file);
  }
}

void CleanUpTagsFiles() { CleanUpTagsFiles(i2p::fs::DataDirPath("tags")); }

}  // namespace garlic
}  // namespace i2p
