#ifndef GARLIC_SESSION_TAGS_H
#define GARLIC_SESSION_TAGS_H

// ElGamal/AES session tags: the one-time 32-byte labels that start an
// existing-session garlic message, the decryptors they map to on the
// receiving side, and the tags file that keeps a destination's incoming tags
// across a restart.
//
// Tags file: a sequence of 68-byte records, each
//   creation time, seconds (4, host byte order) | tag (32) | AES key (32)
// It holds session keys, so it is readable by its owner only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "crypto/AES.h"
#include "data/Tag.h"

namespace i2p {
namespace garlic {

constexpr size_t SESSION_TAG_SIZE = 32;
constexpr size_t SESSION_KEY_SIZE = 32;
// Incoming tags, and the tags file, are kept this long after creation.
constexpr uint32_t INCOMING_TAGS_EXPIRATION_TIMEOUT = 960;  // seconds
constexpr size_t TAGS_FILE_RECORD_SIZE = 4 + SESSION_TAG_SIZE + SESSION_KEY_SIZE;

// A tag and when it was made. Equality and hashing see the tag bytes alone.
class SessionTag : public data::Tag<32> {
 public:
  SessionTag() = default;
  SessionTag(const uint8_t* buf, uint32_t ts) : data::Tag<32>(buf), m_CreationTime(ts) {}

  uint32_t GetCreationTime() const { return m_CreationTime; }
  void SetCreationTime(uint32_t ts) { m_CreationTime = ts; }

 private:
  uint32_t m_CreationTime = 0;  // seconds of network time
};

// The decryptor of one session key, shared by every tag that key came with.
class AESDecryption : public crypto::CBCDecryption {
 public:
  explicit AESDecryption(const uint8_t* key) : m_Key(key) { SetKey(key); }
  const data::Tag<32>& GetKey() const { return m_Key; }

 private:
  data::Tag<32> m_Key;
};

}  // namespace garlic
}  // namespace i2p

namespace std {
template <>
struct hash<i2p::garlic::SessionTag> {
  size_t operator()(const i2p::garlic::SessionTag& t) const noexcept {
    return hash<i2p::data::Tag<32>>()(t);
  }
};
}  // namespace std

namespace i2p {
namespace garlic {

// A destination's incoming tags; the key's creation time is that of the tag.
using IncomingSessionTags = std::unordered_map<SessionTag, std::shared_ptr<AESDecryption>>;

// Sets tag to the decryptor. A new entry gets creation time ts; an entry
// already holding the tag keeps its creation time.
void SetIncomingTag(IncomingSessionTags& tags, const uint8_t* tag,
                    std::shared_ptr<AESDecryption> decryption, uint32_t ts);

// tags/<base32 of ident>.tags in the data folder.
std::string GetTagsFilePath(const data::IdentHash& ident);

// Writes every tag with now < creation time + 960, through a temporary file
// that replaces path once complete. False (logged) when it cannot be written;
// path is then left as it was.
bool WriteTagsFile(const std::string& path, const IncomingSessionTags& tags, uint32_t now);

// Adds the records of a file modified less than 960 s before now whose own
// time + 960 is after now, with creation time now; a tag already held stays
// as it is. The file is removed afterwards whatever it held. Returns the
// number of records added.
size_t ReadTagsFile(const std::string& path, IncomingSessionTags& tags, uint32_t now);

// Removes every file of dir whose modification time + 960 <= now.
void CleanUpTagsFiles(const std::string& dir);
// The same for the tags folder of the data folder.
void CleanUpTagsFiles();

}  // namespace garlic
}  // namespace i2p

#endif
