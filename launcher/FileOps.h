#ifndef LAUNCHER_FILE_OPS_H
#define LAUNCHER_FILE_OPS_H

// The launcher's file operations. Every folder it makes gets mode 0755 and
// every file it writes 0644, whatever the umask of the user who starts it:
// the router and the browser read what the launcher leaves. Errors are texts
// naming the operation, the path and the system's reason.

#include <string>
#include <string_view>

namespace quillgate {

// True when the path can be examined (links followed).
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error);
// Creates or truncates the file and writes data.
bool WriteWholeFile(const std::string& path, std::string_view data, std::string& error);
// Writes data to path + ".tmp" and renames that over path, so that a reader
// sees the old or the new content, never a part; nothing is left behind on
// failure.
bool ReplaceFile(const std::string& path, std::string_view data, std::string& error);
// The folder and its missing parents.
bool MakeDirs(const std::string& path, std::string& error);

// "<what> <path>: <strerror(err)>"
std::string SystemError(const std::string& what, const std::string& path, int err);

}  // namespace quillgate

#endif
