#ifndef CONSOLE_I2P_CONTROL_HANDLERS_H
#define CONSOLE_I2P_CONTROL_HANDLERS_H

// The control interface's read-side methods, "RouterInfo", "NetworkSetting"
// and "ClientServicesInfo", with their key tables, and the helpers that write
// a result's members: each as "key":value, with a comma only between members
// written, so an unknown key leaves no trace in the reply.

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "base/Log.h"
#include "console/I2PControlRouter.h"

namespace i2p {
namespace client {

class I2PControlHandlers {
 public:
  using Params = boost::property_tree::ptree;

  explicit I2PControlHandlers(I2PControlRouter& router);

  void RouterInfoHandler(const Params& params, std::ostringstream& results);
  void NetworkSettingHandler(const Params& params, std::ostringstream& results);
  void ClientServicesInfoHandler(const Params& params, std::ostringstream& results);

  static void InsertParam(std::ostringstream& ss, const std::string& name, int value);
  // null when value is empty; quoted as a JSON string, or written as it is
  // (numbers only).
  static void InsertParam(std::ostringstream& ss, const std::string& name, const std::string& value,
                          bool quote = true);
  // Two decimals, with a point whatever the process's numeric locale.
  static void InsertParam(std::ostringstream& ss, const std::string& name, double value);
  // As Boost's JSON writer writes a tree: leaves as strings, an empty group
  // as "", unnamed members as an array.
  static void InsertParam(std::ostringstream& ss, const std::string& name, const boost::property_tree::ptree& value);

 protected:
  // Calls fn(key, value, handler) for each member of params in order whose
  // key the table knows; logs each request, and each unknown key as an error.
  template <typename Table, typename Fn>
  static void ForEachKnown(const Params& params, const Table& table, const char* request, const char* unknown,
                           Fn fn) {
    for (const auto& [key, value] : params) {
      LogPrint(eLogDebug, request, key);
      auto it = table.find(key);
      if (it == table.end()) {
        LogPrint(eLogError, unknown, key);
        continue;
      }
      fn(key, value, it->second);
    }
  }

  I2PControlRouter& m_Router;

 private:
  using RouterInfoWriter = std::function<void(const RouterFigures&, std::ostringstream&)>;
  using NetworkSetter = std::function<void(const std::string& value)>;
  using ClientServicesWriter = std::function<void(std::ostringstream&)>;

  void InboundBandwidthLimit(const std::string& value);
  void OutboundBandwidthLimit(const std::string& value);

  void I2PTunnelInfoHandler(std::ostringstream& results);
  void HTTPProxyInfoHandler(std::ostringstream& results);
  void SOCKSInfoHandler(std::ostringstream& results);
  void SAMInfoHandler(std::ostringstream& results);
  void BOBInfoHandler(std::ostringstream& results);
  void I2CPInfoHandler(std::ostringstream& results);

  std::map<std::string, RouterInfoWriter> m_RouterInfoHandlers;
  std::map<std::string, NetworkSetter> m_NetworkSettingHandlers;
  std::map<std::string, ClientServicesWriter> m_ClientServicesInfoHandlers;
};

// The value of a bandwidth setting: its leading decimal digits, 0 when it
// has none, capped at the largest int.
int LeadingLimit(const std::string& value);

}  // namespace client
}  // namespace i2p

#endif
