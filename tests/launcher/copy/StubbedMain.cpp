// The test copy of quillgate: the shipped flow, aimed at the loopback API
// stub (QUILLGATE_API_BASE and QUILLGATE_API_CA_FILE are the test
// network's), whose readiness and cycle pauses a test may shorten with
// QUILLGATE_TEST_READINESS_PAUSE_MS and QUILLGATE_TEST_CYCLE_PAUSE_MS. The
// shipped program has neither: only this copy reads them.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/Launcher.h"

namespace {

void Pause(const char* name, std::chrono::milliseconds& pause) {
  if (const char* v = std::getenv(name)) pause = std::chrono::milliseconds(std::stol(v));
}

}  // namespace

int main() {
  quillgate::Settings settings;
  settings.apiBase = QUILLGATE_API_BASE;
  settings.apiCaFile = QUILLGATE_API_CA_FILE;
  Pause("QUILLGATE_TEST_READINESS_PAUSE_MS", settings.readinessPause);
  Pause("QUILLGATE_TEST_CYCLE_PAUSE_MS", settings.cyclePause);
  const int status = quillgate::RunLauncher(settings);
  std::fflush(stdout);
  _exit(status);
}
