/*
 * Runs the daemon singleton: a refused init exits 0, a failed start 1.
 */
#include "daemon/Daemon.h"

int main(int argc, char* argv[]) {
  auto& daemon = i2p::util::DaemonUnix::Instance();
  if (!daemon.init(argc, argv)) return 0;
  if (!daemon.start()) return 1;
  daemon.run();
  daemon.stop();
  return 0;
}
