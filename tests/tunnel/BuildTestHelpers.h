#ifndef TESTS_TUNNEL_BUILD_TEST_HELPERS_H
#define TESTS_TUNNEL_BUILD_TEST_HELPERS_H

// What the tests of tunnel building share: this process's router context
// with the committed test router's keys, hop routers whose static keys the
// test knows, and the independent build record model
// (tests/tunnel/py/build_record_model.py) driven one request at a time.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TunnelTestHelpers.h"
#include "data/PrivateKeys.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"

namespace tunneltest {

namespace pt = boost::property_tree;

// i2p::context made once per process from tests/router/vectors/router.keys,
// in a data folder of its own (profiles kept there as well).
void InitTestRouterContext();
std::string RouterHashHex();       // its ident hash
std::string RouterPublicKeyHex();  // its static X25519 key

// A router that can be a hop: X25519 identity, private key known.
struct TestHop {
  TestHop();
  i2p::data::PrivateKeys keys;
  std::shared_ptr<const i2p::data::IdentityEx> ident;
  std::string PrivHex() const;
  std::string HashHex() const;
  std::string PubHex() const;
};
std::vector<TestHop> MakeHops(int n);
i2p::tunnel::TunnelPeers PeersOf(const std::vector<TestHop>& hops);

// One request to the model; its answer, or nothing with the test failed.
// skipped is set when the oracle cannot run.
struct ModelAnswer {
  bool ok = false;
  bool skipped = false;
  std::string error;
  std::string line;  // as the model wrote it
  pt::ptree tree;
};
ModelAnswer AskModel(const std::string& request);
// Several independent requests in one run of the model, answers in order.
std::vector<ModelAnswer> AskModel(const std::vector<std::string>& requests);
// Skips or fails like ASSERT_PY_OK; the answer must have parsed. The
// argument is evaluated once.
#define ASSERT_MODEL_OK(a)                                             \
  do {                                                                 \
    const ::tunneltest::ModelAnswer& model_answer_ = (a);              \
    if (model_answer_.skipped) ORACLE_UNAVAILABLE(model_answer_.error); \
    ASSERT_TRUE(model_answer_.ok) << model_answer_.error;              \
  } while (0)

std::string Quote(const std::string& s);  // a JSON string
i2p::data::Tag<32> ZeroKey();
std::string PayloadHex(const I2NPMessage& msg);
Bytes PayloadOf(const I2NPMessage& msg);
// A message of type carrying payload, message ID msgID.
MessagePtr MessageWith(uint8_t type, const Bytes& payload, uint32_t msgID = 0);
// The record at index of a build payload.
Bytes RecordOf(const Bytes& payload, int index, size_t recordSize);

// A request of the model as creator for this router, with the states and
// fillers read-reply wants back.
struct CreatedBuild {
  Bytes payload;
  std::string hopsJson, fillersJson;  // as the model gave them
  int index = 0;                      // our record
  pt::ptree state;                    // our hop's state
};
// hopJson: the fields of our record ({"flags": ..., ...}, without key and
// hash, which are ours); kind "short" or "long".
ModelAnswer CreateForRouter(const std::string& kind, const std::string& hopJson, int records,
                            CreatedBuild& build);
// The creator's reading of what came back.
ModelAnswer ReadReply(const std::string& kind, const CreatedBuild& build, const Bytes& payload);
// The same two as requests, for many builds in one run of the model.
std::string CreateRequest(const std::string& kind, const std::string& hopJson, int records);
void TakeCreated(const ModelAnswer& answer, CreatedBuild& build);
std::string ReadReplyRequest(const std::string& kind, const CreatedBuild& build, const Bytes& payload);

// One of our tunnels (inbound, or outbound replying to HashOf(9) tunnel
// 0x1234), its request written by Tunnel::Build and answered by the model's
// hops with codes (0 for all when empty).
struct ModelBuild {
  std::vector<TestHop> hops;
  std::shared_ptr<i2p::tunnel::Tunnel> tunnel;
  i2p::data::IdentHash sentTo;
  MessagePtr request;
  Bytes reply;           // the payload after every hop answered
  pt::ptree hopAnswers;  // the model's view of each hop, first hop first
  std::string KeysJson() const;  // [{"layer_key", "iv_key"}, ...], first hop first
};
constexpr uint32_t TEST_REPLY_TUNNEL_ID = 0x1234;
ModelAnswer BuildThroughModel(RecordingTransports& transports, bool inbound, int numHops, uint32_t replyMsgID,
                              const std::vector<int>& codes, ModelBuild& build);
// The same in two steps, so that many builds share one run of the model:
// the request to the model's hops (empty when the build sent nothing, with
// the test failed), then its answer taken in.
std::string StartBuild(RecordingTransports& transports, bool inbound, int numHops, uint32_t replyMsgID,
                       const std::vector<int>& codes, ModelBuild& build);
void TakeHopsAnswer(const ModelAnswer& answer, ModelBuild& build);
// The model's layers over a TunnelData payload (1028 bytes): "encrypt" as
// the hops do, first hop first.
ModelAnswer ModelLayers(const std::string& direction, const std::string& keysJson, const Bytes& payload,
                        Bytes& out);
std::string LayersRequest(const std::string& direction, const std::string& keysJson, const Bytes& payload);

}  // namespace tunneltest

#endif
