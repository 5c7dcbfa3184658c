#include <filesystem>
#include <string>
#include <system_error>

#include "base/Config.h"

// Reads the command line and the main configuration file and stops there.
int main(int argc, char* argv[]) {
  i2p::config::Init();
  i2p::config::ParseCmdline(argc, argv, false);

  std::string conf, datadir;
  i2p::config::GetOption("conf", conf);
  i2p::config::GetOption("datadir", datadir);
  if (conf.empty() && !datadir.empty()) {
    std::filesystem::path candidate = std::filesystem::path(datadir) / "norvad.conf";
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) conf = candidate.string();
  }
  i2p::config::ParseConfig(conf);
  i2p::config::Finalize();
  return 0;
}
