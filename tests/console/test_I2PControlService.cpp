// The control interface's service over real TLS connections, TCP and a UNIX
// socket, on a router double: framing, deadlines, the certificate files and
// the shutdown timer.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Loopback.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "console/I2PControl.h"
#include "console/I2PControlCertificate.h"
#include "tests/console/ControlClient.h"
#include "tests/console/FakeControlRouter.h"

namespace asio = boost::asio;
using i2p::client::I2PControlService;
using i2p::client::I2PControlSettings;

namespace {

const std::string kAuthenticate = R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"brandel"}})";
const std::string kServiceMethodNotFound =
    "{\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"jsonrpc\":\"2.0\"}\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void CopyFile(const std::string& from, const std::string& to) {
  std::ofstream(to, std::ios::binary) << ReadFile(from);
}

class I2PControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testutil::MakeTempDir("i2pcontrol");
    settings.address = "127.0.0.1";
    settings.port = testutil::FreeLoopbackPort();
    settings.password = "brandel";
    settings.certPath = dir + "/i2pcontrol.crt.pem";
    settings.keyPath = dir + "/i2pcontrol.key.pem";
    settings.requestDeadline = std::chrono::milliseconds(1500);
    std::string data = testutil::SourceDir() + "/tests/console/data/";
    CopyFile(data + "control.crt.pem", settings.certPath);
    CopyFile(data + "control.key.pem", settings.keyPath);
  }
  void TearDown() override {
    service.reset();
    testutil::RemoveTree(dir);
  }

  void StartService() {
    service = std::make_unique<I2PControlService>(settings, std::make_unique<testutil::FakeControlRouter>(state));
    service->Start();
  }

  std::string Exchange(const std::vector<std::string>& pieces) {
    return testutil::ExchangeOn<asio::ip::tcp::socket>(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(settings.port)), pieces);
  }

  std::string Post(const std::string& body, const std::string& lengthHeader = "Content-Length") {
    return Exchange({"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lengthHeader + ": " + std::to_string(body.size()) +
                     "\r\n\r\n" + body});
  }

  std::string dir;
  I2PControlSettings settings;
  testutil::ControlRouterState state;
  std::unique_ptr<I2PControlService> service;
};

}  // namespace

TEST_F(I2PControlServiceTest, BareJsonAnswersOneLineAndCloses) {
  StartService();
  auto reply = Exchange({kAuthenticate});
  EXPECT_TRUE(std::regex_match(reply, std::regex(R"(\{"id":1,"result":\{"API":1,"Token":"[0-9]+"\},"jsonrpc":"2.0"\}
)")))
      << reply;
  // a second request on the same connection is never read
  reply = Exchange({R"({"id":"a1","method":"Nope","params":{}})", kAuthenticate});
  EXPECT_EQ(reply, kServiceMethodNotFound);
}

TEST_F(I2PControlServiceTest, HttpReplyHasItsHead) {
  StartService();
  std::string body = R"({"id":7,"method":"Nope","params":{}})";
  for (std::string header : {"Content-Length", "content-length"}) {
    auto reply = Post(body, header);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m,
                                 std::regex("HTTP/1\\.1 200 OK\r\nConnection: close\r\nContent-Length: ([0-9]+)\r\n"
                                            "Content-Type: application/json\r\nDate: "
                                            "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n\r\n([^]*)")))
        << reply;
    EXPECT_EQ(m[4].str(), kServiceMethodNotFound);
    EXPECT_EQ(std::stoul(m[1].str()), kServiceMethodNotFound.size());
  }
  // The body may come in records after the head's.
  auto reply = Exchange({"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kAuthenticate.size()) + "\r\n\r\n",
                         kAuthenticate.substr(0, 10), kAuthenticate.substr(10)});
  EXPECT_NE(reply.find("\"Token\":\""), std::string::npos) << reply;
}

TEST_F(I2PControlServiceTest, WhatCannotBeReadGetsAParseErrorOrNoReply) {
  StartService();
  const std::string parseError = "{\"id\":null,\"error\":{\"code\":-32700,";
  // bare JSON past one buffer, or in two pieces
  std::string big = R"({"id":1,"method":"Echo","params":{"Echo":")" + std::string(1100, 'x') + "\"}}";
  EXPECT_EQ(Exchange({big}).rfind(parseError, 0), 0u);
  EXPECT_EQ(Exchange({kAuthenticate.substr(0, 20), kAuthenticate.substr(20)}).rfind(parseError, 0), 0u);
  // a length that is no number, or too large, is refused unread
  for (std::string length : {"abc", "2000000"}) {
    auto reply = Exchange({"POST / HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n{}"});
    EXPECT_NE(reply.find("\r\n\r\n" + parseError), std::string::npos) << reply;
  }
  // a head past one buffer gets nothing
  EXPECT_EQ(Exchange({"POST / HTTP/1.1\r\nX-Pad: " + std::string(1100, 'p') + "\r\n\r\n" + kAuthenticate}), "");
}

TEST_F(I2PControlServiceTest, BodyAnnouncedButNotSentIsDroppedAndOthersAreServedMeanwhile) {
  StartService();
  testutil::LogCapture log;
  std::string stalled;
  std::thread waiting([&] { stalled = Exchange({"POST / HTTP/1.1\r\nContent-Length: 500\r\n\r\n{\"id\":"}); });
  // served while the other one waits
  EXPECT_NE(Exchange({kAuthenticate}).find("Token"), std::string::npos);
  waiting.join();
  EXPECT_EQ(stalled, "");
  EXPECT_TRUE(log.Contains("I2PControl: Request not complete in 1500 ms, dropped")) << [&] {
    std::string all;
    for (const auto& line : log.Lines()) all += line;
    return all;
  }();
}

TEST_F(I2PControlServiceTest, ShutdownStopsTheRouterAfterASecondAndASecondRequestAtOnce) {
  StartService();
  auto token = [&] {
    std::smatch m;
    auto reply = Exchange({kAuthenticate});
    std::regex_search(reply, m, std::regex("\"Token\":\"([0-9]+)\""));
    return m[1].str();
  };
  auto manage = [&](const std::string& op) {
    return Exchange({"{\"id\":1,\"method\":\"RouterManager\",\"params\":{\"Token\":\"" + token() + "\",\"" + op +
                     "\":null}}"});
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manage("Shutdown"), "{\"id\":1,\"result\":{\"Shutdown\":null},\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(state.stops, 0);  // the reply comes first
  ASSERT_TRUE(testutil::WaitUntil([&] { return state.stops == 1; }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // A long graceful wait, then another request: that one stops at once.
  state.transitSeconds = 600;
  manage("ShutdownGraceful");
  EXPECT_FALSE(state.acceptsTransit);
  EXPECT_EQ(state.stops, 1);
  manage("ShutdownGraceful");
  ASSERT_TRUE(testutil::WaitUntil([&] { return state.stops >= 2; }, std::chrono::seconds(5)));
}

TEST_F(I2PControlServiceTest, UnixSocketIsServedReplacedWhenStaleAndRemovedAtStop) {
  settings.port = 0;
  settings.address = dir + "/control.sock";
  {
    // a stale socket of an earlier run
    asio::io_context io;
    asio::local::stream_protocol::acceptor stale(io, asio::local::stream_protocol::endpoint(settings.address));
  }
  struct stat st {};
  ASSERT_EQ(lstat(settings.address.c_str(), &st), 0);
  StartService();
  auto reply = testutil::ExchangeOn<asio::local::stream_protocol::socket>(
      asio::local::stream_protocol::endpoint(settings.address), {kAuthenticate});
  EXPECT_NE(reply.find("\"Token\":\""), std::string::npos) << reply;
  service->Stop();
  EXPECT_NE(lstat(settings.address.c_str(), &st), 0);
}

TEST_F(I2PControlServiceTest, RegularFileAtTheSocketPathStaysAndTheStartFails) {
  settings.port = 0;
  settings.address = dir + "/control.sock";
  std::ofstream(settings.address) << "data";
  testutil::LogCapture log;
  EXPECT_ANY_THROW(StartService());
  EXPECT_EQ(ReadFile(settings.address), "data");
  EXPECT_TRUE(log.Contains("is not a socket"));
}

TEST_F(I2PControlServiceTest, NewCertificateFilesAsTheClientsExpectThem) {
  std::string cert = dir + "/new.crt.pem", key = dir + "/new.key.pem";
  mode_t old = umask(0);
  bool made = i2p::client::CreateCertificateFiles(cert, key);
  umask(old);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // unencrypted PKCS#8
  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto text = testutil::RunProcess({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-text"});
  ASSERT_TRUE(text.exited && text.status == 0) << text.err;
  for (std::string want : {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "sha1WithRSAEncryption",
                           "Public-Key: (4096 bit)", "Issuer: C = A1, O = vantro, CN = norvad.i2pcontrol",
                           "Subject: C = A1, O = vantro, CN = norvad.i2pcontrol"})
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  EXPECT_EQ(text.out.find("X509v3"), std::string::npos);
  auto dates = testutil::RunProcess({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-startdate", "-enddate", "-dateopt",
                                     "iso_8601"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dates.out, m,
                                std::regex("notBefore=([0-9-]+ [0-9:]+)Z?\\s+notAfter=([0-9-]+ [0-9:]+)Z?")))
      << dates.out << dates.err;
  auto parse = [](const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
  };
  EXPECT_EQ(parse(m[2]) - parse(m[1]), 3650L * 24 * 3600);
}

TEST_F(I2PControlServiceTest, MismatchedPairIsReplacedAndServes) {
  CopyFile(testutil::SourceDir() + "/tests/console/data/other.key.pem", settings.keyPath);
  std::string before = ReadFile(settings.certPath);
  testutil::LogCapture log;
  StartService();
  EXPECT_TRUE(log.Contains("I2PControl: Failed to load ceritifcate: "));
  EXPECT_NE(ReadFile(settings.certPath), before);
  EXPECT_NE(Exchange({kAuthenticate}).find("Token"), std::string::npos);
}

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(I2PControlServiceTest, JaysonOverHttpsParsesEveryReplyWithIdsInTheirTypes) {
  const std::string dirNode = testutil::SourceDir() + "/tests/console/node";
  if (access("/usr/bin/node", X_OK) != 0 || access((dirNode + "/node_modules/jayson").c_str(), F_OK) != 0)
    ORACLE_UNAVAILABLE("node or the npm jayson library is missing (scripts/install-deps.sh installs them)");
  state.bandwidthLimit = 64;
  state.tunnels.clients = {{"a.b", "aaa.b32.i2p", -1}};
  state.httpProxy = "hhh.b32.i2p";
  StartService();
  auto r = testutil::RunProcess(
      {"/usr/bin/node", dirNode + "/jsonrpc_client.mjs", "127.0.0.1", std::to_string(settings.port), "brandel"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(
      R"(REPLY Authenticate number \{"id":1,"result":\{"API":1,"Token":"[0-9]+"\},"jsonrpc":"2.0"\})")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(
      R"(REPLY RouterInfo string \{"id":"a1","result":\{"i2p.router.uptime":0,"i2p.router.status":"0",)"
      R"("i2p.router.net.bw.inbound.1s":0\},"jsonrpc":"2.0"\})")))
      << lines[1];
  EXPECT_EQ(lines[2],
            R"(REPLY ClientServicesInfo number {"id":7,"result":{"I2PTunnel":{"client":{"a":{"b":{"address":)"
            R"("aaa.b32.i2p"}}},"server":""},"HTTPProxy":{"enabled":"true","address":"hhh.b32.i2p"},)"
            R"("SAM":{"enabled":"false"},"BOB":{"enabled":"false"}},"jsonrpc":"2.0"})");
  EXPECT_EQ(lines[3], R"(REPLY NetworkSetting string {"id":"n","result":{"i2p.router.net.bw.in":300},"jsonrpc":"2.0"})");
  EXPECT_EQ(lines[4],
            R"(REPLY Nope object {"id":null,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})");
  EXPECT_EQ(state.bandwidthLimit, 300);
}

TEST_F(I2PControlServiceTest, OpensslClientWithABareJsonLine) {
  StartService();
  auto send = [&](const std::string& line) {
    std::string file = dir + "/request.json";
    std::ofstream(file) << line << "\n";
    // -quiet: no session chatter, and the request goes as the first record
    auto r = testutil::RunProcess({"/bin/sh", "-c",
                                   "/usr/bin/openssl s_client -quiet -connect 127.0.0.1:" +
                                       std::to_string(settings.port) + " < " + file + " 2>/dev/null"});
    return r.out;
  };
  auto reply = send(kAuthenticate);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply, m, std::regex(
      "\\{\"id\":1,\"result\":\\{\"API\":1,\"Token\":\"([0-9]+)\"\\},\"jsonrpc\":\"2.0\"\\}\n")))
      << reply;
  std::string token = m[1];
  EXPECT_EQ(send("{\"id\":\"x\",\"method\":\"RouterInfo\",\"params\":{\"Token\":\"" + token +
                 "\",\"i2p.router.netdb.knownpeers\":null}}"),
            "{\"id\":\"x\",\"result\":{\"i2p.router.netdb.knownpeers\":0},\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(send("{\"id\":2,\"method\":\"ClientServicesInfo\",\"params\":{\"Token\":\"" + token +
                 "\",\"I2CP\":null}}"),
            "{\"id\":2,\"result\":{\"I2CP\":{\"enabled\":\"false\"}},\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(send("{\"id\":3,\"method\":\"NetworkSetting\",\"params\":{\"Token\":\"" + token +
                 "\",\"i2p.router.net.bw.out\":null}}"),
            "{\"id\":3,\"result\":{\"i2p.router.net.bw.out\":128},\"jsonrpc\":\"2.0\"}\n");
}
