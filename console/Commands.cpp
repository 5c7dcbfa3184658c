#include "console/Commands.h"

#include <array>
#include <limits>
#include <utility>

#include "base/Config.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "console/PageFrame.h"
#include "crypto/Random.h"
#include "i18n/I18N.h"

namespace i2p {
namespace http {

namespace {

constexpr uint32_t TOKEN_LIFETIME = 30;  // seconds a token outlives its page at least
// Where the record of a name registration goes, inside the network.
constexpr const char* REGISTRATION_SERVICE_URL = "http://reg.i2p/add";

const std::array<const char*, 6> kLogLevels = {"none", "critical", "error", "warn", "info", "debug"};

uint32_t NetworkSeconds() { return static_cast<uint32_t>(util::GetSecondsSinceEpoch()); }

// What a command's result page needs besides its parameters.
struct CommandPage {
  const QueryParams& params;
  HTTPRes& reply;
  std::ostream& s;
  RouterControl& control;
  const std::string webroot;  // as configured
  const std::string root;     // the same, for an attribute

  std::string Get(const std::string& name) const { return Param(params, name); }
};

void RedirectNotice(std::ostream& s) {
  s << "<p>" << tr("You will be redirected in %d seconds", COMMAND_REDIRECT_TIMEOUT) << "</p>\r\n";
}

void RefreshTo(CommandPage& p, const std::string& target) {
  p.reply.add_header("Refresh", std::to_string(COMMAND_REDIRECT_TIMEOUT) + "; url=" + p.webroot + target);
}

void BackToCommands(CommandPage& p) {
  p.s << "<a href=\"" << p.root << "?page=commands\">" << tr("Back to commands list") << "</a><br>\r\n";
  RedirectNotice(p.s);
  RefreshTo(p, "?page=commands");
}

void Accepted(CommandPage& p) {
  p.s << "<b>" << tr("SUCCESS") << "</b>:&nbsp;" << tr("Command accepted") << "<br><br>\r\n";
  BackToCommands(p);
}

// The result line of the commands that act on a destination.
void Outcome(std::ostream& s, bool success, std::string_view message) {
  s << "<b>" << (success ? tr("SUCCESS") : tr("ERROR")) << "</b>:&nbsp;" << message << "<br><br>\r\n";
}

void ReturnToDestination(CommandPage& p, const std::string& b32) {
  p.s << "<a href=\"" << p.root << "?page=local_destination&b32=" << EscapeHTML(b32) << "\">"
      << tr("Return to destination page") << "</a><br>\r\n";
}

// text for a header value: as it is, but for control characters, which a
// target may hold (a lone CR or LF) and which would end the header line.
std::string HeaderText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else
      out += static_cast<char>(c);
  }
  return out;
}

// Back to the destination's page: the link, the notice and the Refresh,
// which carries b32 as received.
void BackToDestination(CommandPage& p, const std::string& b32) {
  ReturnToDestination(p, b32);
  RedirectNotice(p.s);
  RefreshTo(p, "?page=local_destination&b32=" + HeaderText(b32));
}

void RunPeerTest(CommandPage& p) {
  p.control.RunPeerTest();
  Accepted(p);
}

void ReloadTunnelsConfig(CommandPage& p) {
  p.control.ReloadTunnelsConfig();
  Accepted(p);
}

void EnableTransit(CommandPage& p) {
  p.control.SetAcceptsTransit(true);
  Accepted(p);
}

void DisableTransit(CommandPage& p) {
  p.control.SetAcceptsTransit(false);
  Accepted(p);
}

void ShutdownStart(CommandPage& p) {
  p.control.SetAcceptsTransit(false);
  p.control.StartGracefulShutdown();
  Accepted(p);
}

void ShutdownCancel(CommandPage& p) {
  p.control.SetAcceptsTransit(true);
  p.control.CancelGracefulShutdown();
  Accepted(p);
}

void Terminate(CommandPage& p) {
  p.control.StopNow();
  Accepted(p);
}

void SetLoglevel(CommandPage& p) {
  SetLogLevel(p.Get("level"), p.control);
  Accepted(p);
}

void CloseStream(CommandPage& p) {
  const std::string b32 = p.Get("b32");
  const uint64_t id = ParseUnsigned(p.Get("streamID"));
  if (id == 0)
    Outcome(p.s, false, tr("StreamID can't be null"));
  else {
    auto outcome = p.control.CloseStream(b32, id);
    switch (outcome) {
      case RouterControl::Outcome::eNoDestination: Outcome(p.s, false, tr("Destination not found")); break;
      case RouterControl::Outcome::eDone: Outcome(p.s, true, tr("Stream closed")); break;
      case RouterControl::Outcome::eNotFound:
        Outcome(p.s, false, tr("Stream not found or already was closed"));
        break;
    }
  }
  BackToDestination(p, b32);
}

void ExpireLease(CommandPage& p) {
  const std::string b32 = p.Get("b32");
  switch (p.control.ExpireLeaseSet(b32, p.Get("lease"))) {
    case RouterControl::Outcome::eNoDestination: Outcome(p.s, false, tr("Destination not found")); break;
    case RouterControl::Outcome::eDone: Outcome(p.s, true, tr("LeaseSet expiration time updated")); break;
    case RouterControl::Outcome::eNotFound:
      Outcome(p.s, false, tr("LeaseSet is not found or already expired"));
      break;
  }
  BackToDestination(p, b32);
}

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void RegistrationForm(std::ostream& s, const std::string& record) {
  s << "<b>" << tr("SUCCESS") << "</b>:<br>\r\n";
  s << "<form method=\"post\" action=\"" << REGISTRATION_SERVICE_URL << "\" rel=\"noreferrer\" target=\"_blank\">\r\n";
  s << "  <textarea readonly name=\"record\" cols=\"80\" rows=\"10\">" << EscapeHTML(record) << "</textarea>\r\n";
  s << "  <br>\r\n  <b>" << tr("Register at reg.i2p") << "</b>\r\n  <br>\r\n";
  s << "  <b>" << tr("Description") << ":</b>\r\n";
  s << "  <input type=\"text\" maxlength=\"64\" name=\"desc\" placeholder=\""
    << EscapeHTML(tr("A bit information about service on domain")) << "\">\r\n";
  s << "  <input type=\"submit\" value=\"" << EscapeHTML(tr("Submit")) << "\">\r\n";
  s << "</form>\r\n<br>\r\n";
}

// A signed record that binds a name to the destination, for the name
// registration service.
void GetRegString(CommandPage& p) {
  const std::string b32 = p.Get("b32");
  const std::string name = UrlDecode(p.Get("name"));
  std::string base64;
  if (!p.control.GetDestinationBase64(b32, base64))
    ShowError(p.s, tr("Such destination is not found"));
  else if (!EndsWith(name, ".i2p"))
    ShowError(p.s, tr("Domain must end with .i2p"));
  else if (EndsWith(name, ".b32.i2p"))
    ShowError(p.s, tr("Domain can't end with .b32.i2p"));
  else {
    const std::string signedText = name + "=" + base64;
    RegistrationForm(p.s, signedText + "#!sig=" + p.control.SignAsDestination(b32, signedText));
  }
  ReturnToDestination(p, b32);
}

void LimitTransit(CommandPage& p) {
  const uint64_t limit = ParseUnsigned(p.Get("limit"));
  if (limit < 2 || limit > TRANSIT_TUNNELS_LIMIT) {
    Outcome(p.s, false,
            tr("Transit tunnels count must be at least 2 and not exceed %d", static_cast<int>(TRANSIT_TUNNELS_LIMIT)));
    BackToCommands(p);
    return;
  }
  p.control.SetMaxTransitTunnels(static_cast<uint32_t>(limit));
  Accepted(p);
}

void SetLanguage(CommandPage& p) {
  const std::string language = p.Get("lang");
  if (language != p.control.GetLanguage()) p.control.SetLanguage(language);
  Accepted(p);
}

void ReloadCSS(CommandPage& p) {
  std::string theme;
  config::GetOption("http.theme", theme);
  // exactly these three names, unlike the page head's test of the beginning
  LoadExtCSS(theme == "light" || theme == "black" || theme == "white" ? "style" : theme);
  Accepted(p);
}

using Command = void (*)(CommandPage&);
const std::pair<const char*, Command> kCommands[] = {
    {"run_peer_test", RunPeerTest},
    {"reload_tunnels_config", ReloadTunnelsConfig},
    {"enable_transit", EnableTransit},
    {"disable_transit", DisableTransit},
    {"shutdown_start", ShutdownStart},
    {"shutdown_cancel", ShutdownCancel},
    {"terminate", Terminate},
    {"set_loglevel", SetLoglevel},
    {"closestream", CloseStream},
    {"expirelease", ExpireLease},
    {"limittransit", LimitTransit},
    {"get_reg_string", GetRegString},
    {"setlanguage", SetLanguage},
    {"reload_css", ReloadCSS},
};

void CommandLink(std::ostream& s, const std::string& root, const char* command, uint32_t token,
                 std::string_view label) {
  s << "  <a href=\"" << root << "?cmd=" << command << "&token=" << token << "\">" << label << "</a><br>\r\n";
}

void HiddenInputs(std::ostream& s, const char* command, uint32_t token) {
  s << "  <input type=\"hidden\" name=\"cmd\" value=\"" << command << "\">\r\n";
  s << "  <input type=\"hidden\" name=\"token\" value=\"" << token << "\">\r\n";
}

void SubmitButton(std::ostream& s) {
  s << "  <button type=\"submit\">" << tr("Change") << "</button>\r\n</form>\r\n<br>\r\n";
}

void LogLevelButtons(std::ostream& s, const std::string& root, uint32_t token, int current) {
  s << "<b>" << tr("Logging level") << "</b><br>\r\n";
  for (int i = 0; i < static_cast<int>(kLogLevels.size()); i++)
    s << "<a class=\"button" << (i == current ? " selected" : "") << "\" href=\"" << root
      << "?cmd=set_loglevel&level=" << kLogLevels[i] << "&token=" << token << "\"> " << kLogLevels[i] << " </a>\r\n";
  s << "<br>\r\n<br>\r\n";
}

void TransitLimitForm(std::ostream& s, const std::string& root, uint32_t token, uint32_t current) {
  s << "<b>" << tr("Transit tunnels limit") << "</b><br>\r\n";
  s << "<form method=\"get\" action=\"" << root << "\">\r\n";
  HiddenInputs(s, "limittransit", token);
  s << "  <input type=\"number\" min=\"2\" max=\"" << TRANSIT_TUNNELS_LIMIT << "\" name=\"limit\" value=\"" << current
    << "\">\r\n";
  SubmitButton(s);
}

void LanguageForm(std::ostream& s, const std::string& root, uint32_t token, const std::string& current) {
  s << "<b>" << tr("Change language") << "</b><br>\r\n";
  s << "<form method=\"get\" action=\"" << root << "\">\r\n";
  HiddenInputs(s, "setlanguage", token);
  s << "  <select name=\"lang\" id=\"lang\">\r\n";
  for (const auto& [key, row] : i18n::languages)
    s << "    <option value=\"" << key << "\"" << (key == current ? " selected" : "") << ">"
      << EscapeHTML(row.DisplayName) << "</option>\r\n";
  s << "  </select>\r\n";
  SubmitButton(s);
}

}  // namespace

TokenTable::TokenTable() : TokenTable(NetworkSeconds) {}

TokenTable::TokenTable(Clock clock) : m_Clock(std::move(clock)) {}

uint32_t TokenTable::Create() {
  uint8_t random[4];
  crypto::RandBytes(random, sizeof(random));
  const uint32_t token = (static_cast<uint32_t>(random[0]) | static_cast<uint32_t>(random[1]) << 8 |
                          static_cast<uint32_t>(random[2]) << 16 | static_cast<uint32_t>(random[3]) << 24) &
                         0x7FFFFFFF;
  const uint32_t now = m_Clock();
  std::erase_if(m_Tokens, [now](const auto& entry) { return entry.second + TOKEN_LIFETIME < now; });
  m_Tokens[token] = now;
  return token;
}

void HandleCommand(const QueryParams& params, HTTPRes& reply, std::ostream& s, RouterControl& control,
                   const TokenTable& tokens) {
  const std::string token = Param(params, "token");
  if (token.empty() || !tokens.Contains(static_cast<uint32_t>(ParseInt32(token)))) {
    ShowError(s, tr("Invalid token"));
    return;
  }
  const std::string cmd = Param(params, "cmd");
  for (const auto& [name, command] : kCommands) {
    if (cmd != name) continue;
    const std::string webroot = Webroot();
    CommandPage page{params, reply, s, control, webroot, EscapeHTML(webroot)};
    command(page);
    return;
  }
  reply.code = 400;
  ShowError(s, std::string(tr("Unknown command")) + ": " + EscapeHTML(cmd));
}

void ShowCommands(std::ostream& s, uint32_t token, const RouterControl& control) {
  const std::string root = EscapeHTML(Webroot());
  s << "<b>" << tr("Router commands") << "</b><br>\r\n<br>\r\n<div class=\"commands\">\r\n";
  CommandLink(s, root, "run_peer_test", token, tr("Run peer test"));
  CommandLink(s, root, "reload_tunnels_config", token, tr("Reload tunnels configuration"));
  if (control.AcceptsTransit())
    CommandLink(s, root, "disable_transit", token, tr("Decline transit tunnels"));
  else
    CommandLink(s, root, "enable_transit", token, tr("Accept transit tunnels"));
  if (control.GracefulShutdownSecondsLeft() != 0)
    CommandLink(s, root, "shutdown_cancel", token, tr("Cancel graceful shutdown"));
  else
    CommandLink(s, root, "shutdown_start", token, tr("Start graceful shutdown"));
  CommandLink(s, root, "terminate", token, tr("Force shutdown"));
  s << "  <br>\r\n";
  CommandLink(s, root, "reload_css", token, tr("Reload external CSS styles"));
  s << "</div>\r\n<br>\r\n<small>"
    << tr("<b>Note:</b> any action done here are not persistent and not changes your config files.")
    << "</small>\r\n<br>\r\n<br>\r\n";
  LogLevelButtons(s, root, token, control.GetLogLevel());
  TransitLimitForm(s, root, token, control.GetMaxTransitTunnels());
  LanguageForm(s, root, token, control.GetLanguage());
}

void SetLogLevel(const std::string& level, RouterControl& control) {
  for (const char* name : kLogLevels) {
    if (level != name) continue;
    control.SetLogLevel(level);
    return;
  }
  LogPrint(eLogError, "HTTPServer: Unknown loglevel set attempted");
}

void SetLogLevel(const std::string& level) { SetLogLevel(level, RouterControlOfRouter()); }

}  // namespace http
}  // namespace i2p
