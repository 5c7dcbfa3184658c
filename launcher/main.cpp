// quillgate: the bundle's entry point. It takes no arguments and reads no
// configuration; the web API's address is fixed when it is built.

#include <unistd.h>

#include <cstdio>

#include "launcher/Launcher.h"

#ifndef QUILLGATE_API_BASE
#error "QUILLGATE_API_BASE names the operator's web API"
#endif
#ifndef QUILLGATE_API_CA_FILE
#define QUILLGATE_API_CA_FILE ""
#endif

int main() {
  quillgate::Settings settings;
  settings.apiBase = QUILLGATE_API_BASE;
  settings.apiCaFile = QUILLGATE_API_CA_FILE;
  const int status = quillgate::RunLauncher(settings);
  // The background task is never joined: end without running static
  // destructors under it.
  std::fflush(stdout);
  _exit(status);
}
