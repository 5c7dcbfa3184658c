#include "garlic/SessionTags.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "base/ByteOrder.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/PrivateFile.h"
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
  // The keys must never be readable by others, not even for a moment.
  std::string error;
  if (i2p::fs::WritePrivateFile(path, records.data(), records.size(), error)) return true;
  LogPrint(eLogError, "Garlic: Tags file: ", error);
  return false;
}

size_t ReadTagsFile(const std::string& path, IncomingSessionTags& tags, uint32_t now) {
  size_t added = 0;
  uint32_t lastModified = i2p::fs::GetLastUpdateTime(path);
  if (now < static_cast<uint64_t>(lastModified) + INCOMING_TAGS_EXPIRATION_TIMEOUT) {
    std::ifstream f(path, std::ifstream::binary);
    uint8_t record[TAGS_FILE_RECORD_SIZE];
    while (f && f.read(reinterpret_cast<char*>(record), TAGS_FILE_RECORD_SIZE)) {
      uint32_t ts = buf32toh(record);
      if (now >= static_cast<uint64_t>(ts) + INCOMING_TAGS_EXPIRATION_TIMEOUT) continue;
      SessionTag tag(record + 4, now);
      if (tags.count(tag)) continue;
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
