#ifndef BASE_CONFIG_H
#define BASE_CONFIG_H

// The router's option table and typed access to option values. Values come
// from the command line, then the main configuration file, then the table's
// defaults; the first source that gives a value wins.

#include <cstdint>
#include <string>

#include <boost/any.hpp>

namespace i2p {
namespace config {

// Builds the option table once.
void Init();

// Parses the command line. Errors, help and version end the process.
void ParseCmdline(int argc, char* argv[], bool ignoreUnknown = false);
// Reads an INI file; an empty path does nothing. Errors end the process.
void ParseConfig(const std::string& path);
void Finalize();
// Forgets every stored value; the table stays. Lets one process parse its
// sources afresh (the tests do, once per case).
void ClearValues();

// Reads a declared option into a variable of its declared type. An undeclared
// name gives the zero value and false; a name of another type throws.
bool GetOption(const char* name, std::string& value);
bool GetOption(const char* name, bool& value);
bool GetOption(const char* name, int32_t& value);
bool GetOption(const char* name, uint16_t& value);
bool GetOption(const char* name, uint32_t& value);
bool GetOption(const char* name, uint64_t& value);
bool GetOption(const char* name, double& value);

template <typename T>
bool GetOption(const std::string& name, T& value) {
  return GetOption(name.c_str(), value);
}

// A declared option's value, read where it is used (the zero value for an
// undeclared name, as above).
template <typename T>
T Option(const char* name) {
  T value{};
  GetOption(name, value);
  return value;
}

bool GetOptionAsAny(const char* name, boost::any& value);
bool GetOptionAsAny(const std::string& name, boost::any& value);

// Replaces a declared string option's value; false for an undeclared name.
bool SetOption(const char* name, const std::string& value);
inline bool SetOption(const std::string& name, const std::string& value) {
  return SetOption(name.c_str(), value);
}

// True while no source gave the option. Throws for an undeclared name.
bool IsDefault(const char* name);

}  // namespace config
}  // namespace i2p

#endif
