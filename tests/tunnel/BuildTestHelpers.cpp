#include "BuildTestHelpers.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/Config.h"
#include "base/FS.h"
#include "common/Hex.h"
#include "common/Options.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "daemon/Wiring.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"

namespace tunneltest {

namespace {

const char* const MODEL = "tunnel/py/build_record_model.py";

// The folder goes when the process ends.
struct ContextDir {
  std::string path;
  ~ContextDir() {
    if (!path.empty()) testutil::RemoveTree(path);
  }
};

// The value of key in a JSON object line, as raw text: the model's states
// go back to it as they came, numbers and all.
std::string RawValue(const std::string& line, const std::string& key, const std::string& nextKey) {
  auto start = line.find("\"" + key + "\": ");
  if (start == std::string::npos) return "";
  start += key.size() + 4;
  auto end = nextKey.empty() ? line.rfind('}') : line.find(", \"" + nextKey + "\": ", start);
  return end == std::string::npos ? "" : line.substr(start, end - start);
}

}  // namespace

void InitTestRouterContext() {
  static ContextDir dir;
  if (!dir.path.empty()) return;
  i2p::data::SetCheckReserved(false);
  i2p::config::Init();
  testutil::ParseCommandLine({});
  i2p::config::Finalize();
  dir.path = testutil::MakeTempDir("tunnel-router");
  std::string data = dir.path + "/data";
  i2p::fs::DetectDataDir(data);
  i2p::fs::Init();
  std::ifstream keys(testutil::SourceDir() + "/tests/router/vectors/router.keys", std::ios::binary);
  std::ofstream(data + "/router.keys", std::ios::binary) << keys.rdbuf();
  i2p::context.Init();
  i2p::util::WireRouterContext(i2p::context);
  i2p::data::InitProfilesStorage();
  i2p::util::WireProfiles();
}

std::string RouterHashHex() { return testutil::ToHex(i2p::context.GetIdentHash().data(), 32); }

std::string RouterPublicKeyHex() {
  return testutil::ToHex(i2p::context.GetIdentity()->GetEncryptionPublicKey(), 32);
}

TestHop::TestHop()
    : keys(i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                    i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET,
                                                    false)),
      ident(keys.GetPublic()) {}

std::string TestHop::PrivHex() const { return testutil::ToHex(keys.GetPrivateKey(), 32); }
std::string TestHop::HashHex() const { return testutil::ToHex(ident->GetIdentHash().data(), 32); }
std::string TestHop::PubHex() const { return testutil::ToHex(ident->GetEncryptionPublicKey(), 32); }

std::vector<TestHop> MakeHops(int n) { return std::vector<TestHop>(n); }

i2p::tunnel::TunnelPeers PeersOf(const std::vector<TestHop>& hops) {
  i2p::tunnel::TunnelPeers peers;
  for (const auto& hop : hops) peers.push_back(hop.ident);
  return peers;
}

namespace {

ModelAnswer Parse(const std::string& line) {
  ModelAnswer answer;
  answer.line = line;
  try {
    std::istringstream in(answer.line);
    pt::read_json(in, answer.tree);
  } catch (const pt::json_parser_error& e) {
    answer.error = std::string("model answer does not parse: ") + e.what() + ": " + answer.line;
    return answer;
  }
  answer.ok = true;
  return answer;
}

}  // namespace

std::vector<ModelAnswer> AskModel(const std::vector<std::string>& requests) {
  std::vector<ModelAnswer> answers;
  auto res = testutil::RunPythonScript(MODEL, requests, true);
  if (res.skipped || !res.ok) {
    ModelAnswer failed;
    failed.skipped = res.skipped;
    failed.error = res.error;
    return std::vector<ModelAnswer>(requests.size(), failed);
  }
  for (const auto& line : res.lines) answers.push_back(Parse(line));
  return answers;
}

ModelAnswer AskModel(const std::string& request) { return AskModel(std::vector<std::string>{request}).at(0); }

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

i2p::data::Tag<32> ZeroKey() {
  i2p::data::Tag<32> key;
  key.Fill(0);
  return key;
}

Bytes PayloadOf(const I2NPMessage& msg) {
  return Bytes(msg.GetPayload(), msg.GetPayload() + msg.GetPayloadLength());
}

std::string PayloadHex(const I2NPMessage& msg) { return testutil::ToHex(msg.GetPayload(), msg.GetPayloadLength()); }

MessagePtr MessageWith(uint8_t type, const Bytes& payload, uint32_t msgID) {
  auto msg = i2p::NewI2NPMessage(payload.size());
  msg->Concat(payload.data(), payload.size());
  msg->FillI2NPMessageHeader(static_cast<i2p::I2NPMessageType>(type), msgID);
  return msg;
}

Bytes RecordOf(const Bytes& payload, int index, size_t recordSize) {
  auto start = payload.begin() + 1 + index * recordSize;
  return Bytes(start, start + recordSize);
}

std::string CreateRequest(const std::string& kind, const std::string& hopJson, int records) {
  std::string hop = hopJson;
  hop.insert(1, "\"pub\": " + Quote(RouterPublicKeyHex()) + ", \"hash\": " + Quote(RouterHashHex()) +
                    (hop.size() > 2 ? ", " : ""));
  return "{\"op\": \"create\", \"kind\": " + Quote(kind) + ", \"records\": " + std::to_string(records) +
         ", \"hops\": [" + hop + "]}";
}

void TakeCreated(const ModelAnswer& answer, CreatedBuild& build) {
  if (!answer.ok) return;
  build.payload = testutil::FromHex(answer.tree.get<std::string>("payload"));
  build.hopsJson = RawValue(answer.line, "hops", "fillers");
  build.fillersJson = RawValue(answer.line, "fillers", "");
  build.state = answer.tree.get_child("hops").begin()->second;
  build.index = build.state.get<int>("index");
}

ModelAnswer CreateForRouter(const std::string& kind, const std::string& hopJson, int records,
                            CreatedBuild& build) {
  auto answer = AskModel(CreateRequest(kind, hopJson, records));
  TakeCreated(answer, build);
  return answer;
}

std::string ReadReplyRequest(const std::string& kind, const CreatedBuild& build, const Bytes& payload) {
  return "{\"op\": \"read-reply\", \"kind\": " + Quote(kind) + ", \"payload\": " +
         Quote(testutil::ToHex(payload)) + ", \"hops\": " + build.hopsJson + ", \"fillers\": " +
         build.fillersJson + "}";
}

ModelAnswer ReadReply(const std::string& kind, const CreatedBuild& build, const Bytes& payload) {
  return AskModel(ReadReplyRequest(kind, build, payload));
}

std::string ModelBuild::KeysJson() const {
  std::string keys = "[";
  for (const auto& [_, hop] : hopAnswers) {
    if (keys.size() > 1) keys += ", ";
    keys += "{\"layer_key\": " + Quote(hop.get<std::string>("keys.layer_key")) +
            ", \"iv_key\": " + Quote(hop.get<std::string>("keys.iv_key")) + "}";
  }
  return keys + "]";
}

std::string StartBuild(RecordingTransports& transports, bool inbound, int numHops, uint32_t replyMsgID,
                       const std::vector<int>& codes, ModelBuild& build) {
  build.hops = MakeHops(numHops);
  std::shared_ptr<i2p::tunnel::TunnelConfig> config;
  if (inbound) {
    config = std::make_shared<i2p::tunnel::TunnelConfig>(PeersOf(build.hops));
    build.tunnel = std::make_shared<i2p::tunnel::InboundTunnel>(config);
  } else {
    config = std::make_shared<i2p::tunnel::TunnelConfig>(PeersOf(build.hops), TEST_REPLY_TUNNEL_ID, HashOf(9));
    build.tunnel = std::make_shared<i2p::tunnel::OutboundTunnel>(config);
  }
  transports.Clear();
  build.tunnel->Build(replyMsgID);
  auto sent = transports.Singles();
  EXPECT_EQ(sent.size(), 1u) << "the request goes once, to the first hop";
  if (sent.size() != 1) return "";
  build.sentTo = sent[0].to;
  build.request = sent[0].msgs.front();
  std::string hops;
  for (int i = 0; i < numHops; i++) {
    if (i) hops += ", ";
    int code = i < static_cast<int>(codes.size()) ? codes[i] : 0;
    hops += "{\"priv\": " + Quote(build.hops[i].PrivHex()) + ", \"hash\": " + Quote(build.hops[i].HashHex()) +
            ", \"code\": " + std::to_string(code) + "}";
  }
  return "{\"op\": \"hops\", \"kind\": \"short\", \"payload\": " + Quote(PayloadHex(*build.request)) +
         ", \"hops\": [" + hops + "]}";
}

void TakeHopsAnswer(const ModelAnswer& answer, ModelBuild& build) {
  if (!answer.ok) return;
  build.reply = testutil::FromHex(answer.tree.get<std::string>("payload"));
  build.hopAnswers = answer.tree.get_child("hops");
}

ModelAnswer BuildThroughModel(RecordingTransports& transports, bool inbound, int numHops, uint32_t replyMsgID,
                              const std::vector<int>& codes, ModelBuild& build) {
  auto request = StartBuild(transports, inbound, numHops, replyMsgID, codes, build);
  if (request.empty()) {
    ModelAnswer failed;
    failed.error = "no request was sent";
    return failed;
  }
  auto answer = AskModel(request);
  TakeHopsAnswer(answer, build);
  return answer;
}

std::string LayersRequest(const std::string& direction, const std::string& keysJson, const Bytes& payload) {
  return "{\"op\": \"layer\", \"direction\": " + Quote(direction) + ", \"payload\": " +
         Quote(testutil::ToHex(payload)) + ", \"keys\": " + keysJson + "}";
}

ModelAnswer ModelLayers(const std::string& direction, const std::string& keysJson, const Bytes& payload,
                        Bytes& out) {
  auto answer = AskModel(LayersRequest(direction, keysJson, payload));
  if (answer.ok) out = testutil::FromHex(answer.tree.get<std::string>("payload"));
  return answer;
}

}  // namespace tunneltest
