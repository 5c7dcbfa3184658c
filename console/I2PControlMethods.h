#ifndef CONSOLE_I2P_CONTROL_METHODS_H
#define CONSOLE_I2P_CONTROL_METHODS_H

// The control interface's method table, its password and tokens, and the
// handling of one request's JSON text: the method looked up, the token
// checked (and taken out of the params), the handler run and the reply
// written whole, or a fresh error reply in its place. Runs on the control
// thread only; no socket here, so tests and the fuzz target drive it as it
// stands.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "console/I2PControlHandlers.h"

namespace i2p {
namespace client {

class I2PControlMethods : public I2PControlHandlers {
 public:
  // Arms the service's shutdown timer for the seconds given; arming it again
  // cancels the wait, which also stops the router.
  using ArmShutdown = std::function<void(int seconds)>;
  // A new token's value; by default from the cryptographic random source.
  using TokenSource = std::function<uint64_t()>;

  I2PControlMethods(I2PControlRouter& router, std::string password, ArmShutdown armShutdown,
                    TokenSource tokens = {});

  // The JSON reply (ending with a line feed) to a request's JSON text; empty
  // when the connection is to be dropped without one.
  std::string HandleRequest(std::string_view json);

  size_t CountTokens() const { return m_Tokens.size(); }

 private:
  using MethodHandler = void (I2PControlMethods::*)(const Params& params, std::ostringstream& results);
  using SettingHandler = void (I2PControlMethods::*)(const std::string& value);
  using ManagerHandler = void (I2PControlMethods::*)(std::ostringstream& results);

  std::string Dispatch(std::string_view json);

  void AuthenticateHandler(const Params& params, std::ostringstream& results);
  void EchoHandler(const Params& params, std::ostringstream& results);
  void I2PControlHandler(const Params& params, std::ostringstream& results);
  void RouterInfo(const Params& params, std::ostringstream& results) { RouterInfoHandler(params, results); }
  void RouterManagerHandler(const Params& params, std::ostringstream& results);
  void NetworkSetting(const Params& params, std::ostringstream& results) { NetworkSettingHandler(params, results); }
  void ClientServicesInfo(const Params& params, std::ostringstream& results) {
    ClientServicesInfoHandler(params, results);
  }

  void PasswordHandler(const std::string& value);

  void ReseedHandler(std::ostringstream& results);
  void ShutdownHandler(std::ostringstream& results);
  void ShutdownGracefulHandler(std::ostringstream& results);

  std::string m_Password;
  std::set<std::string> m_Tokens;
  ArmShutdown m_ArmShutdown;
  TokenSource m_NewToken;
  std::map<std::string, MethodHandler> m_MethodHandlers;
  std::map<std::string, SettingHandler> m_I2PControlHandlers;
  std::map<std::string, ManagerHandler> m_RouterManagerHandlers;
};

}  // namespace client
}  // namespace i2p

#endif
