#ifndef BASE_FS_H
#define BASE_FS_H

// The data folder, the certificates folder and sharded file storages.
// Paths are plain strings joined with "/".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace i2p {
namespace fs {

extern const std::string dirSep;

// A folder of many small files spread over subfolders named after the first
// character of each file's key (base64 or base32), so that no single folder
// grows to tens of thousands of entries.
class HashedStorage {
 public:
  using FilenameVisitor = std::function<void(const std::string&)>;

  HashedStorage(const char* name, const char* prefix1, const char* prefix2, const char* suffix)
      : name(name), prefix1(prefix1), prefix2(prefix2), suffix(suffix) {}

  // The root becomes path/name; owners pass the data folder.
  void SetPlace(const std::string& path);
  // Creates the root and one subfolder for each of the first count characters
  // of alphabet. Logs and returns false on any file-system error.
  bool Init(const char* alphabet, size_t count);
  const std::string& GetRoot() const { return root; }
  // File path of a key; "/" and "\" in the key become "-" so that the key
  // cannot name anything outside its subfolder. The key must not be empty.
  std::string Path(const std::string& ident) const;
  void Remove(const std::string& ident);
  // Every regular file below the root, in the file system's order. Links to
  // folders are not followed; errors during the walk are thrown.
  void Iterate(FilenameVisitor v);
  void Traverse(std::vector<std::string>& files);

 private:
  std::string root;     // path/name
  std::string name;     // e.g. "netDb"
  std::string prefix1;  // subfolder prefix, e.g. "r"
  std::string prefix2;  // file prefix, e.g. "routerInfo-"
  std::string suffix;   // extension without the dot, e.g. "dat"
};

const std::string& GetAppName();
void SetAppName(const std::string& name);

// path when not empty (kept as given, relative or not); otherwise
// $HOME/Library/Application Support/<app name>. service is not used here.
void DetectDataDir(const std::string& path, bool isService = false);
const std::string& GetDataDir();
std::string GetUTF8DataDir();

// path without one trailing "/", or certificates in the data folder when empty.
void SetCertsDir(const std::string& path);
const std::string& GetCertsDir();

// Called by Init with the tags folder when it already exists, so that saved
// session tags that have outlived their lifetime are removed. The router's
// wiring installs the garlic layer's clean-up; without one the folder is left
// as it is.
using TagsCleanupHook = std::function<void(const std::string& dir)>;
void SetTagsCleanupHook(TagsCleanupHook hook);

// Creates the data folder (with any missing parents) and its destinations,
// tags and certificates folders. File-system errors are thrown.
bool Init();

bool Exists(const std::string& path);
// Appends the full path of every regular file (links followed) directly in
// path; false when path does not exist.
bool ReadDir(const std::string& path, std::vector<std::string>& files);
// Removes a file or an empty folder; false when there is nothing to remove.
bool Remove(const std::string& path);
// Last modification time in seconds since the epoch; 0 when unknown.
uint32_t GetLastUpdateTime(const std::string& path);
// True when path already is a folder; otherwise creates that one folder.
bool CreateDirectory(const std::string& path);
// Creates a new file, zero-filled to size bytes when size is not 0; false
// when path exists or the file cannot be created or sized.
bool CreateAndReserveFile(const std::string& path, uint64_t size);

// The data folder followed by "/" and each part in turn.
template <typename... Parts>
std::string DataDirPath(const Parts&... parts) {
  std::string s = GetDataDir();
  ((s += dirSep, s += std::string_view(parts)), ...);
  return s;
}

inline std::string StorageRootPath(const HashedStorage& storage, const std::string& name) {
  return storage.GetRoot() + dirSep + name;
}

}  // namespace fs
}  // namespace i2p

#endif
