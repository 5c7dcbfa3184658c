// The console's handling of one connection's bytes: reads of any sizes into
// the head reader, then credentials, the Host check, query and form
// parameters and the dispatch to pages and commands, on parts that only
// write their names and a router control that changes nothing. A number that
// is not one abandons the request (BadNumber); nothing else may escape.
//
// Input: the first byte gives the size of each read (1 to 256), its low bit
// also whether credentials are needed; the rest is what the client sends.
// "@T" in it stands for a token the console handed out, so that commands
// get past their token check.

#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzCommon.h"
#include "base/Config.h"
#include "base/Base.h"
#include "console/ConsoleRequest.h"
#include "console/DestinationPages.h"
#include "console/ServicePages.h"
#include "console/RequestHandler.h"
#include "console/RouterControl.h"

namespace {

using i2p::http::RouterControl;

class QuietControl : public RouterControl {
 public:
  void RunPeerTest() override {}
  void ReloadTunnelsConfig() override {}
  bool AcceptsTransit() const override { return m_Transit; }
  void SetAcceptsTransit(bool accept) override { m_Transit = accept; }
  int GracefulShutdownSecondsLeft() const override { return m_Left; }
  void StartGracefulShutdown() override { m_Left = 600; }
  void CancelGracefulShutdown() override { m_Left = 0; }
  void StopNow() override {}
  int GetLogLevel() const override { return 3; }
  void SetLogLevel(const std::string&) override {}
  std::string GetLanguage() const override { return "english"; }
  void SetLanguage(const std::string&) override {}
  uint32_t GetMaxTransitTunnels() const override { return m_Max; }
  void SetMaxTransitTunnels(uint32_t limit) override {
    FUZZ_CHECK(limit >= 2 && limit <= i2p::http::TRANSIT_TUNNELS_LIMIT);
    m_Max = limit;
  }
  Outcome CloseStream(const std::string& b32, uint64_t id) override {
    FUZZ_CHECK(id != 0);
    return b32 == "known" ? Outcome::eDone : Outcome::eNoDestination;
  }
  Outcome ExpireLeaseSet(const std::string& b32, const std::string&) override {
    return b32 == "known" ? Outcome::eNotFound : Outcome::eNoDestination;
  }
  bool GetDestinationBase64(const std::string& b32, std::string& base64) const override {
    base64 = "AAAA";
    return b32 == "known";
  }
  std::string SignAsDestination(const std::string&, const std::string&) const override { return "SIG"; }

 private:
  bool m_Transit = true;
  int m_Left = 0;
  uint32_t m_Max = 5000;
};

struct Console {
  QuietControl control;
  i2p::http::ConsoleSite site;
  std::string token;

  Console() {
    i2p::config::Init();
    const char* argv[] = {"vantro"};
    i2p::config::ParseCmdline(1, const_cast<char**>(argv), true);
    i2p::config::Finalize();
    site.control = &control;
    site.pageHead = [](std::ostream& s) { s << "[head]"; };
    site.pageTail = [](std::ostream& s) { s << "[tail]"; };
    site.mainPage = [](std::ostream& s) { s << "[main]"; };
    for (auto& page : site.pages)
      page = [](std::ostream& s, const i2p::http::QueryParams& params, uint32_t) {
        s << "[page " << params.size() << "]";
      };
    // the pages whose parameters are parsed before anything is looked up
    site.pages[static_cast<size_t>(i2p::http::Page::eLocalDestination)] =
        [](std::ostream& s, const i2p::http::QueryParams& params, uint32_t) {
          // no client destinations here: any b32 finds nothing
          FUZZ_CHECK(!i2p::http::FindByBase32(i2p::http::Param(params, "b32")));
          s << "[b32]";
        };
    site.pages[static_cast<size_t>(i2p::http::Page::eI2CPLocalDestination)] =
        [](std::ostream& s, const i2p::http::QueryParams& params, uint32_t) {
          s << "[i2cp " << i2p::http::ParseI2CPId(i2p::http::Param(params, "i2cp_id")) << "]";
        };
    site.pages[static_cast<size_t>(i2p::http::Page::eSAMSession)] = [](std::ostream& s,
                                                                       const i2p::http::QueryParams& params,
                                                                       uint32_t) {
      const std::string value = i2p::http::Param(params, "sam_id");
      if (auto id = i2p::http::DecodeSAMId(value)) {
        FUZZ_CHECK(!id->empty() && id->size() <= value.size());
        // what a link carries reads back to the same id
        const std::string link = i2p::data::ByteStreamToBase64(reinterpret_cast<const uint8_t*>(id->data()), id->size());
        FUZZ_CHECK(i2p::http::DecodeSAMId(link) == id);
      }
      s << "[sam]";
    };
    token = std::to_string(site.tokens.Create());
  }
};

std::string WithToken(std::string text, const std::string& token) {
  for (size_t at = text.find("@T"); at != std::string::npos; at = text.find("@T", at + token.size()))
    text.replace(at, 2, token);
  return text;
}

// An echoed page name is text, never markup.
void CheckEscaped(const i2p::http::HTTPRes& reply) {
  const std::string prefix = "Unknown page: ";
  const size_t at = reply.body.find(prefix);
  if (at == std::string::npos) return;
  const size_t end = reply.body.find("<br>", at);
  FUZZ_CHECK(end != std::string::npos);
  const std::string echoed = reply.body.substr(at + prefix.size(), end - at - prefix.size());
  FUZZ_CHECK(echoed.find_first_of("<>\"'") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Console console;
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0];
  i2p::http::ConsoleAccess access;
  access.needAuth = data[0] & 1;
  access.user = "norvad";
  access.password = "secret";
  access.listenAddress = "127.0.0.1";
  access.hostname = "localhost";
  const std::string bytes = WithToken(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), console.token);

  i2p::http::HeadReader reader;
  auto state = i2p::http::HeadReader::State::eIncomplete;
  for (size_t at = 0; at < bytes.size() && state != i2p::http::HeadReader::State::eComplete &&
                      state != i2p::http::HeadReader::State::eOverflow;) {
    const size_t n = std::min({chunk, bytes.size() - at, reader.Room()});
    state = reader.Add(bytes.data() + at, n);
    at += n;
  }
  if (state != i2p::http::HeadReader::State::eComplete) return 0;
  try {
    auto reply = i2p::http::HandleRequest(reader.Request(), access, "127.0.0.1", console.site);
    FUZZ_CHECK(reply.code == 200 || reply.code == 400 || reply.code == 401 || reply.code == 403);
    FUZZ_CHECK(reply.code != 401 || !reply.get_header("WWW-Authenticate").empty());
    FUZZ_CHECK(reply.get_header("X-Frame-Options") == "SAMEORIGIN");
    CheckEscaped(reply);
    for (const auto& [name, value] : reply.headers) FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    // no Connection header in the head as sent (the body may echo any text)
    const std::string text = reply.to_string();
    FUZZ_CHECK(text.substr(0, text.find("\r\n\r\n")).find("Connection:") == std::string::npos);
  } catch (const i2p::http::BadNumber&) {
    // abandoned, as the server does
  }
  return 0;
}
