#include "base/Config.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/version.hpp>
#include <openssl/opensslv.h>

#include "base/ConfigOptions.h"
#include "base/Log.h"
#include "version.h"

namespace po = boost::program_options;

namespace i2p {
namespace config {
namespace {

po::options_description m_OptionsDesc;
po::variables_map m_Options;
bool m_TableBuilt = false;

void PrintVersionLine() {
  std::cout << "norvad version " << VANTRO_VERSION << " (" << I2P_VERSION << ")" << std::endl;
}

[[noreturn]] void PrintHelp() {
  PrintVersionLine();
  std::cout << m_OptionsDesc;
  std::exit(EXIT_SUCCESS);
}

[[noreturn]] void PrintVersion() {
  PrintVersionLine();
  std::cout << "Boost version " << BOOST_VERSION / 100000 << "." << BOOST_VERSION / 100 % 1000
            << "." << BOOST_VERSION % 100 << std::endl;
  std::cout << OPENSSL_VERSION_TEXT << std::endl;
  std::exit(EXIT_SUCCESS);
}

// A word the parser did not take as an option ("-h", since there are no short
// names, or a bare word) would otherwise be dropped without a word.
void RejectStrayWords(const po::parsed_options& parsed) {
  for (const auto& opt : parsed.options) {
    if (opt.position_key < 0 || opt.value.empty()) continue;
    const std::string& word = opt.value.front();
    if (!word.empty() && word[0] == '-') throw po::unknown_option(word);
    throw po::too_many_positional_options_error();
  }
}

po::parsed_options RunCmdlineParser(int argc, char* argv[], bool ignoreUnknown) {
  namespace style = po::command_line_style;
  // Long names only, in full and case-sensitive: no guessing from prefixes.
  const int cmdlineStyle = style::allow_long | style::long_allow_adjacent |
                           style::long_allow_next | style::allow_long_disguise;
  // "--name=" names an empty value, which the library would take for a missing
  // one; hand it over as the name and an empty next argument instead.
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string arg(argv[i]);
    if (arg.size() > 2 && arg[0] == '-' && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else
      args.push_back(std::move(arg));
  }
  po::command_line_parser parser(args);
  parser.options(m_OptionsDesc).style(cmdlineStyle);
  if (ignoreUnknown) parser.allow_unregistered();
  po::parsed_options parsed = parser.run();
  if (!ignoreUnknown) RejectStrayWords(parsed);
  return parsed;
}

[[noreturn]] void UnreadableConfig(const std::string& path) {
  i2p::log::ThrowFatal("Missing or unreadable config file: ", path);
  std::cerr << "missing/unreadable config file: " << path << std::endl;
  std::exit(EXIT_FAILURE);
}

template <typename T>
bool GetTyped(const char* name, T& value) {
  auto it = m_Options.find(name);
  if (it == m_Options.end()) {
    value = T{};
    return false;
  }
  value = it->second.as<T>();
  return true;
}

}  // namespace

void Init() {
  if (m_TableBuilt) return;
  AddOptionSections(m_OptionsDesc);
  m_TableBuilt = true;
}

void ParseCmdline(int argc, char* argv[], bool ignoreUnknown) {
  try {
    po::store(RunCmdlineParser(argc, argv, ignoreUnknown), m_Options);
  } catch (const std::exception& ex) {
    i2p::log::ThrowFatal("Error while parsing arguments: ", ex.what());
    std::cerr << "args: " << ex.what() << std::endl;
    std::exit(EXIT_FAILURE);
  }
  if (ignoreUnknown) return;
  if (m_Options.count("help")) PrintHelp();
  if (m_Options.count("version")) PrintVersion();
}

void ParseConfig(const std::string& path) {
  if (path.empty()) return;
  std::ifstream config(path, std::ios::in);
  if (!config.is_open()) UnreadableConfig(path);
  try {
    po::parsed_options parsed = po::parse_config_file(config, m_OptionsDesc);
    // A folder opens like a file and then fails on the first read; without
    // this check it would pass for an empty configuration.
    if (config.bad()) UnreadableConfig(path);
    po::store(parsed, m_Options);
  } catch (const std::exception& ex) {
    i2p::log::ThrowFatal("Error while parsing config file: ", ex.what());
    std::cerr << ex.what() << std::endl;
    std::exit(EXIT_FAILURE);
  }
}

void Finalize() { po::notify(m_Options); }

void ClearValues() { m_Options = po::variables_map(); }

bool GetOption(const char* name, std::string& value) { return GetTyped(name, value); }
bool GetOption(const char* name, bool& value) { return GetTyped(name, value); }
bool GetOption(const char* name, int32_t& value) { return GetTyped(name, value); }
bool GetOption(const char* name, uint16_t& value) { return GetTyped(name, value); }
bool GetOption(const char* name, uint32_t& value) { return GetTyped(name, value); }
bool GetOption(const char* name, uint64_t& value) { return GetTyped(name, value); }
bool GetOption(const char* name, double& value) { return GetTyped(name, value); }

bool GetOptionAsAny(const char* name, boost::any& value) {
  auto it = m_Options.find(name);
  if (it == m_Options.end()) return false;
  value = it->second.value();
  return true;
}

bool GetOptionAsAny(const std::string& name, boost::any& value) {
  return GetOptionAsAny(name.c_str(), value);
}

bool SetOption(const char* name, const std::string& value) {
  auto it = m_Options.find(name);
  if (it == m_Options.end()) return false;
  // Only string options are set this way; a string stored in, say, a port
  // would make every later typed read of it fail.
  if (it->second.value().type() != typeid(std::string)) return false;
  it->second.value() = value;
  po::notify(m_Options);
  return true;
}

bool IsDefault(const char* name) {
  if (!m_OptionsDesc.find_nothrow(name, false)) {
    throw std::out_of_range("try to check non-existent option");
  }
  auto it = m_Options.find(name);
  return it == m_Options.end() || it->second.defaulted();
}

}  // namespace config
}  // namespace i2p
