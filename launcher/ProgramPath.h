#ifndef LAUNCHER_PROGRAM_PATH_H
#define LAUNCHER_PROGRAM_PATH_H

// Where the launcher lies, and so where its bundle is. The running program's
// path is the one thing the launcher asks of its platform: /proc/self/exe on
// Linux, the loader's record of the executable on macOS.

#include <string>

namespace quillgate {

// The running program's absolute path as the platform tells it.
bool RunningProgramPath(std::string& path, std::string& error);

// The folder of the running program, symbolic links resolved (the path as
// told when resolving fails).
bool ExeDir(std::string& dir, std::string& error);

// The program folder's sibling "Resources" when that exists (a macOS bundle:
// Contents/MacOS beside Contents/Resources), else the program folder itself.
std::string ResourcesDir(const std::string& exeBaseDir);

}  // namespace quillgate

#endif
