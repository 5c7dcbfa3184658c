#ifndef LAUNCHER_PROFILE_H
#define LAUNCHER_PROFILE_H

// The browser profile: the bundle's template, copied once to a writable
// place, and the copy's user.js pointed at the copy's proxy.pac.

#include <string>

namespace quillgate {

// What the template's user.js holds wherever the browser must find the
// proxy auto-configuration file.
constexpr char PROFILE_PLACEHOLDER[] = "file://__PROFILE_DIR__/proxy.pac";

// Copies the tree at src to dst unless dst exists: folders before their
// contents, entries in lexical order, links followed; folders 0755, files
// 0644. The first error stops the copy and is returned; what was copied
// stays.
bool CopyDir(const std::string& src, const std::string& dst, std::string& error);

// Replaces every placeholder in profileDir/user.js by "file://" and the
// absolute path of profileDir/proxy.pac, as it is (no percent-encoding).
bool PrepareProfile(const std::string& profileDir, std::string& error);

}  // namespace quillgate

#endif
