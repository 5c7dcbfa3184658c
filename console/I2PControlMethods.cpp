/*
 * Turns one request's JSON text into one reply text. HandleRequest wraps Dispatch, which finds the
 * method in a table of member function pointers filled by the constructor, checks the token and
 * lets the handler write its members into a stream that becomes the reply's result. Authenticate
 * adds to the token set that the other methods are checked against, so a client has to call it
 * first, and again after a password change, which empties the set.
 */
#include "console/I2PControlMethods.h"

#include <exception>
#include <utility>

#include "base/Log.h"
#include "console/I2PControlRequest.h"
#include "crypto/Random.h"

namespace i2p {
namespace client {

namespace {

// Tokens are secrets that let a client steer the router: drawn from the
// cryptographic source, never derived from anything a client could know.
uint64_t RandomToken() {
  uint64_t value = 0;
  i2p::crypto::RandBytes(&value, sizeof(value));
  return value;
}

}  // namespace

// An empty token source falls back to RandomToken, so m_NewToken can be called without a check.
// armShutdown has no such fallback and must be callable.
I2PControlMethods::I2PControlMethods(I2PControlRouter& router, std::string password, ArmShutdown armShutdown,
                                     TokenSource tokens)
    : I2PControlHandlers(router),
      m_Password(std::move(password)),
      m_ArmShutdown(std::move(armShutdown)),
      m_NewToken(tokens ? std::move(tokens) : TokenSource(RandomToken)) {
  m_MethodHandlers["Authenticate"] = &I2PControlMethods::AuthenticateHandler;
  m_MethodHandlers["Echo"] = &I2PControlMethods::EchoHandler;
  m_MethodHandlers["I2PControl"] = &I2PControlMethods::I2PControlHandler;
  m_MethodHandlers["RouterInfo"] = &I2PControlMethods::RouterInfo;
  m_MethodHandlers["RouterManager"] = &I2PControlMethods::RouterManagerHandler;
  m_MethodHandlers["NetworkSetting"] = &I2PControlMethods::NetworkSetting;
  m_MethodHandlers["ClientServicesInfo"] = &I2PControlMethods::ClientServicesInfo;
  m_I2PControlHandlers["i2pcontrol.password"] = &I2PControlMethods::PasswordHandler;
  m_RouterManagerHandlers["Reseed"] = &I2PControlMethods::ReseedHandler;
  m_RouterManagerHandlers["Shutdown"] = &I2PControlMethods::ShutdownHandler;
  m_RouterManagerHandlers["ShutdownGraceful"] = &I2PControlMethods::ShutdownGracefulHandler;
}

// Bad JSON, a missing parameter and a handler that throws all end here with the same code,
// ERROR_PARSE, and a null id. An Echo request without its "Echo" member is one such case.
std::string I2PControlMethods::HandleRequest(std::string_view json) {
  try {
    return Dispatch(json);
  } catch (const std::exception& ex) {
    // A fresh reply: nothing of a half-written result goes out.
    LogPrint(eLogError, "I2PControl: Exception when handle request: ", ex.what());
    return control::ErrorReply(control::ERROR_PARSE, ex.what());
  } catch (...) {
    LogPrint(eLogError, "I2PControl: Handle request unknown exception");
    return {};
  }
}

// The method is looked up before the token is checked, so an unknown method gets
// ERROR_METHOD_NOT_FOUND even from a client with no token.
std::string I2PControlMethods::Dispatch(std::string_view json) {
  auto request = control::ParseRequest(json);
  auto method = m_MethodHandlers.find(request.method);
  if (method == m_MethodHandlers.end()) {
    LogPrint(eLogWarning, "I2PControl: Unknown method ", request.method);
    return control::ErrorReply(control::ERROR_METHOD_NOT_FOUND, "Method not found");
  }
  // A copy, so erasing the token below leaves request.tree whole. Absent params become an empty
  // tree, which the token check then answers with ERROR_NO_TOKEN.
  Params params = request.tree.get_child("params", Params());
  if (request.method != "Authenticate") {
    auto token = params.get_optional<std::string>("Token");
    if (!token) return control::ErrorReply(control::ERROR_NO_TOKEN, "No authentication token presented");
    if (!m_Tokens.count(*token))
      return control::ErrorReply(control::ERROR_UNKNOWN_TOKEN, "Provided authentication token was not recognized");
    params.erase("Token");  // not one of the keys the handler walks
  }
  // Only Authenticate can get here without params, since the other methods have already failed the
  // token check.
  if (!request.tree.get_child_optional("params")) throw std::runtime_error("No such node (params)");
  std::ostringstream results;
  (this->*(method->second))(params, results);
  return control::SuccessReply(request.id, results.str());
}

// Both reads throw when their member is missing, or API is no integer, before a token is made. A
// wrong password writes nothing, so the reply has an empty result and no token.
void I2PControlMethods::AuthenticateHandler(const Params& params, std::ostringstream& results) {
  int api = params.get<int>("API");
  auto password = params.get<std::string>("Password");
  LogPrint(eLogDebug, "I2PControl: Authenticate API=", api);
  if (password != m_Password) {
    LogPrint(eLogError, "I2PControl: Authenticate - Invalid password");
    return;
  }
  // Kept as decimal text, the form in which Dispatch looks it up; the property tree holds values
  // as text too, so a client may send it quoted or as a bare number.
  std::string token = std::to_string(m_NewToken());
  m_Tokens.insert(token);
  InsertParam(results, "API", api);
  InsertParam(results, "Token", token);
}

void I2PControlMethods::EchoHandler(const Params& params, std::ostringstream& results) {
  auto echo = params.get<std::string>("Echo");
  LogPrint(eLogDebug, "I2PControl Echo Echo=", echo);
  InsertParam(results, "Result", echo);
}

void I2PControlMethods::I2PControlHandler(const Params& params, std::ostringstream& results) {
  ForEachKnown(params, m_I2PControlHandlers, "I2PControl: I2PControl request: ",
               "I2PControl: I2PControl unknown request: ",
               [&](const std::string& key, const Params& value, SettingHandler handler) {
                 (this->*handler)(value.data());
                 InsertParam(results, key, std::string());
               });
}

// Clearing the set also drops the token this request came with. Its check is already done, so the
// reply still goes out, but the next request needs a new Authenticate.
void I2PControlMethods::PasswordHandler(const std::string& value) {
  LogPrint(eLogWarning, "I2PControl: New password", ", to make it persistent you should update your config!");
  m_Password = value;
  m_Tokens.clear();
}

void I2PControlMethods::RouterManagerHandler(const Params& params, std::ostringstream& results) {
  ForEachKnown(params, m_RouterManagerHandlers, "I2PControl: RouterManager request: ",
               "I2PControl: RouterManager unknown request: ",
               [&](const std::string&, const Params&, ManagerHandler handler) { (this->*handler)(results); });
}

// Blocks the control thread until the reseed has ended: the reply tells the
// client it is over.
void I2PControlMethods::ReseedHandler(std::ostringstream& results) {
  LogPrint(eLogInfo, "I2PControl: Reseed requested");
  InsertParam(results, "Reseed", std::string());
  m_Router.Reseed();
}

void I2PControlMethods::ShutdownHandler(std::ostringstream& results) {
  LogPrint(eLogInfo, "I2PControl: Shutdown requested");
  InsertParam(results, "Shutdown", std::string());
  // The reply has not been returned yet at this point; the second's wait leaves time for it to go
  // out.
  m_ArmShutdown(1);
}

// Transit tunnels are declined before the remaining time is read, so that new ones do not outlast
// the wait. The added second keeps the wait above zero: 0 seconds left arms 1, and 600 arms 601.
void I2PControlMethods::ShutdownGracefulHandler(std::ostringstream& results) {
  m_Router.DeclineTransitTunnels();
  int seconds = m_Router.SecondsUntilTransitEnds();
  LogPrint(eLogInfo, "I2PControl: Graceful shutdown requested, ", seconds, " seconds remains");
  InsertParam(results, "ShutdownGraceful", std::string());
  m_ArmShutdown(seconds + 1);
}

}  // namespace client
}  // namespace i2p
