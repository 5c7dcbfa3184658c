// A second reading of the TunnelData format: an independent Python model
// (tests/tunnel/py/tunnel_message_model.py) packs messages that our endpoint
// must rebuild, lays out payloads a gateway never writes, and reads our
// gateway's output back to the messages that went in, packed the same way.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TunnelTestHelpers.h"
#include "base/ByteOrder.h"
#include "common/Hex.h"
#include "common/PyRunner.h"

using i2p::tunnel::eDeliveryTypeLocal;
using i2p::tunnel::eDeliveryTypeRouter;
using i2p::tunnel::eDeliveryTypeTunnel;
using i2p::tunnel::TunnelDeliveryType;
using i2p::tunnel::TunnelMessageBlock;
using namespace tunneltest;
namespace pt = boost::property_tree;

namespace {

// Checks our gateway and endpoint against a Python model of the same format, in both directions.
// The C++ side writes JSON requests, runs the script on a list of them and reads answer line i as
// the reply to request i, so the order of requests matters. Payloads laid out by the model go
// through a TunnelEndpoint, and what the fixture's local and transports members collect is
// compared with the expected messages. The other way, GatewayTunnel output is parsed by the model
// and its layout compared with the model's own packing. The last test lets model and endpoint read
// the same odd payloads.
const char* const MODEL = "tunnel/py/tunnel_message_model.py";
// Indexed by deliveryType, so the order must follow the enum values: 0 local, 1 tunnel, 2 router.
// ModelDeliveries turns the names back into the same numbers.
const char* const DELIVERY_NAMES[] = {"local", "tunnel", "router"};

std::string Hex(const Bytes& b) { return testutil::ToHex(b); }
std::string Hex(const uint8_t* p, size_t n) { return testutil::ToHex(p, n); }

pt::ptree ReadJson(const std::string& line) {
  pt::ptree tree;
  std::istringstream in(line);
  pt::read_json(in, tree);
  return tree;
}

// The tunnel ID is written for tunnel deliveries alone, the router hash for tunnel and router
// ones, and a local message carries neither. deliveryType picks a name from a three-entry table,
// so it has to be one of those three values.
std::string MessageJson(const TunnelMessageBlock& block) {
  std::ostringstream s;
  s << "{\"hex\": \"" << Hex(Whole(*block.data)) << "\", \"delivery\": \"" << DELIVERY_NAMES[block.deliveryType]
    << "\"";
  if (block.deliveryType == eDeliveryTypeTunnel) s << ", \"tunnel\": " << block.tunnelID;
  if (block.deliveryType != eDeliveryTypeLocal) s << ", \"router\": \"" << Hex(block.hash.data(), 32) << "\"";
  s << "}";
  return s.str();
}

// A build request for the blocks, with extra fields in front.
std::string BuildRequest(const std::vector<TunnelMessageBlock>& blocks, const std::string& extra = "") {
  // extra is pasted in as it stands, so a non-empty one must be complete JSON fields ending in a
  // comma, or the request won't parse.
  std::string req = "{\"op\": \"build\", " + extra + "\"messages\": [";
  for (size_t i = 0; i < blocks.size(); i++) req += (i ? ", " : "") + MessageJson(blocks[i]);
  return req + "]}";
}

// The messages of the model's parse answer.
std::vector<Delivery> ModelDeliveries(const pt::ptree& answer) {
  std::vector<Delivery> all;
  for (const auto& msg : answer.get_child("messages")) {
    std::string name = msg.second.get<std::string>("delivery");
    // A name that is neither local nor tunnel counts as router.
    int type = name == "local" ? 0 : name == "tunnel" ? 1 : 2;
    // A missing router becomes an empty string and a missing tunnel becomes 0, the same values a
    // local Delivery has when a test writes it by hand.
    all.emplace_back(type, msg.second.get<std::string>("router", ""), msg.second.get<uint32_t>("tunnel", 0),
                     testutil::FromHex(msg.second.get<std::string>("hex")));
  }
  return all;
}

class TunnelDataModelTest : public ::testing::Test {
 protected:
  // Each block gets its own router hash and tunnel ID, so a delivery sent to the wrong place shows
  // up in the comparison. seed is raised before use: in a batch of a router and a tunnel message,
  // the first gets HashOf(2) and tunnel 0, the second HashOf(3) and tunnel 7003.
  std::vector<TunnelMessageBlock> Blocks(const std::vector<std::pair<size_t, TunnelDeliveryType> >& specs) {
    std::vector<TunnelMessageBlock> blocks;
    uint8_t seed = 1;
    for (const auto& [len, type] : specs) {
      seed++;
      blocks.push_back(Block(MakeMessage(len), type, HashOf(seed), type == eDeliveryTypeTunnel ? 7000u + seed : 0));
    }
    return blocks;
  }

  // Feeds payloads (hex) to a transit endpoint and collects what it delivers.
  std::vector<Delivery> Reassemble(const std::vector<std::string>& payloads) {
    // A new endpoint for each call keeps fragments of one batch out of the next. It is a transit
    // one because an inbound endpoint drops tunnel and router deliveries.
    i2p::tunnel::TunnelEndpoint endpoint(false);
    return ReassembleAt(endpoint, payloads);
  }

  // Takes the endpoint from the caller, so that a test can choose between inbound and transit.
  // Tests call it repeatedly on one fixture and compare each result with a single batch, so
  // nothing delivered earlier may still be waiting in local or transports.
  std::vector<Delivery> ReassembleAt(i2p::tunnel::TunnelEndpoint& endpoint, const std::vector<std::string>& payloads) {
    for (const auto& hex : payloads) {
      auto bytes = testutil::FromHex(hex);
      // The copy below takes its length from the decoded hex, so a payload of the wrong size is
      // reported here first. The check does not stop the test.
      EXPECT_EQ(bytes.size(), i2p::TUNNEL_DATA_MSG_SIZE);
      auto msg = EmptyEndpointTunnelData();
      std::copy(bytes.begin(), bytes.end(), msg->GetPayload());
      endpoint.HandleDecryptedTunnelDataMsg(msg);
    }
    // A transit endpoint holds back tunnel deliveries to one router until a different router comes
    // up. Without the flush, the last such batch would be missing from the result.
    endpoint.FlushI2NPMsgs();
    return Delivered(local, *transports);
  }

  // Boost's property tree keeps a JSON array as children with empty keys, so the text is in the
  // second half of each pair.
  static std::vector<std::string> Strings(const pt::ptree& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.second.get_value<std::string>());
    return out;
  }

  ScopedTransports transports;
  LocalDeliveries local;
};

}  // namespace

TEST_F(TunnelDataModelTest, ModelPackingIsRebuiltByOurEndpoint) {
  // The sizes sit around the limits. A payload has 1028 - 4 - 16 - 4 - 1 = 1003 bytes left for
  // items after tunnel ID, IV, checksum and zero byte, so a local message of 1000 bytes with its 3
  // header bytes just fills one. 62705 is the longest message the endpoint rebuilds.
  std::vector<std::vector<std::pair<size_t, TunnelDeliveryType> > > batches = {
      {{1000, eDeliveryTypeLocal}},
      {{1001, eDeliveryTypeRouter}, {964, eDeliveryTypeTunnel}},
      {{16, eDeliveryTypeLocal}, {40, eDeliveryTypeTunnel}, {3000, eDeliveryTypeRouter}, {100, eDeliveryTypeLocal}},
      {{500, eDeliveryTypeLocal}, {600, eDeliveryTypeTunnel}, {1500, eDeliveryTypeLocal}, {62705, eDeliveryTypeRouter}},
  };
  std::vector<std::string> requests;
  std::vector<std::vector<TunnelMessageBlock> > all;
  for (const auto& specs : batches) {
    all.push_back(Blocks(specs));
    // One request per batch, so answer line b below belongs to all[b].
    requests.push_back(BuildRequest(all.back(), "\"tunnel_id\": 9, "));
  }
  auto res = testutil::RunPythonScript(MODEL, requests, true);
  ASSERT_PY_OK(res);
  for (size_t b = 0; b < all.size(); b++) {
    SCOPED_TRACE(b);
    auto payloads = Strings(ReadJson(res.lines[b]).get_child("payloads"));
    ExpectSameDeliveries(Reassemble(payloads), Expected(all[b]));
  }
}

TEST_F(TunnelDataModelTest, LayoutsAGatewayNeverWritesAreRebuilt) {
  // An empty first fragment and 63 follow-on fragments; the follow-ons come
  // first, in reverse, and the first fragment last.
  auto whole = Whole(*MakeMessage(62705));
  const uint32_t id = 0x0A0B0C0D;
  std::vector<std::string> requests;
  // Builds a request with a single item, which puts each fragment into a payload of its own.
  // Fragment number and last flag are written for follow-ons alone.
  auto item = [](bool first, uint32_t msgID, int fragment, bool last, const Bytes& data) {
    std::ostringstream s;
    s << "{\"op\": \"assemble\", \"items\": [{\"first\": " << (first ? "true" : "false") << ", \"msg_id\": " << msgID;
    if (!first) s << ", \"fragment\": " << fragment << ", \"last\": " << (last ? "true" : "false");
    s << ", \"data\": \"" << Hex(data) << "\"}]}";
    return s.str();
  };
  // A follow-on has 7 header bytes (flag, message ID, size), which leaves 1003 - 7 = 996 for data.
  // Fragment n starts at (n - 1) * 996 because the first fragment is empty. Fragment 63 starts at
  // 61752 and holds the remaining 953 bytes; it goes out first and carries the last flag.
  for (int n = 63; n >= 1; n--) {
    size_t from = (n - 1) * 996;
    size_t len = std::min<size_t>(996, whole.size() - from);
    requests.push_back(item(false, id, n, n == 63, Bytes(whole.begin() + from, whole.begin() + from + len)));
  }
  // Until this arrives the endpoint has just follow-ons and can deliver nothing. It must then join
  // all 63 stored fragments in one go.
  requests.push_back(item(true, id, 0, false, Bytes()));
  auto res = testutil::RunPythonScript(MODEL, requests, true);
  ASSERT_PY_OK(res);
  std::vector<std::string> payloads;
  for (const auto& line : res.lines) payloads.push_back(ReadJson(line).get<std::string>("payload"));
  ExpectSameDeliveries(Reassemble(payloads), {Delivery{eDeliveryTypeLocal, "", 0, whole}});
}

TEST_F(TunnelDataModelTest, ModelReadsOurGatewayBackAndPacksAlike) {
  // 1000 and 1001 bytes lie on either side of what fits in one payload as a local message: 1001 +
  // 3 header bytes is one more than the 1003 available, so the gateway has to fragment it.
  std::vector<std::vector<std::pair<size_t, TunnelDeliveryType> > > batches = {
      {{1000, eDeliveryTypeLocal}, {1001, eDeliveryTypeLocal}},
      {{16, eDeliveryTypeRouter}, {40, eDeliveryTypeTunnel}, {2000, eDeliveryTypeTunnel}, {20, eDeliveryTypeLocal}},
      {{103, eDeliveryTypeLocal}, {1500, eDeliveryTypeRouter}, {1960, eDeliveryTypeLocal}, {1961, eDeliveryTypeTunnel}},
      {{62705, eDeliveryTypeLocal}, {300, eDeliveryTypeRouter}},
  };
  std::vector<std::vector<TunnelMessageBlock> > all;
  std::vector<std::vector<ParsedTunnelData> > ours;
  std::vector<std::string> requests;
  for (const auto& specs : batches) {
    all.push_back(Blocks(specs));
    GatewayTunnel gateway(9, HashOf(60));
    gateway.Send(all.back());
    // Parsed as a transit endpoint would, since the batches hold tunnel and router deliveries that
    // an inbound one refuses.
    std::string parse = "{\"op\": \"parse\", \"inbound\": false, \"payloads\": [";
    std::vector<ParsedTunnelData> parsed;
    bool firstPayload = true;
    // Taking the messages out leaves the transports empty for the next batch, so each parse
    // request holds the payloads of one gateway.
    for (const auto& m : transports->TakeAll()) {
      parse += std::string(firstPayload ? "" : ", ") + "\"" + Hex(m->GetBuffer(), m->GetLength()) + "\"";
      firstPayload = false;
      parsed.push_back(ParseTunnelData(*m));
    }
    ours.push_back(parsed);
    requests.push_back(parse + "]}");
    requests.push_back(BuildRequest(all.back()));
  }
  auto res = testutil::RunPythonScript(MODEL, requests, true);
  ASSERT_PY_OK(res);
  for (size_t b = 0; b < all.size(); b++) {
    SCOPED_TRACE(b);
    // The messages, read back by the model.
    auto parsed = ReadJson(res.lines[2 * b]);
    // The answer is cut to 400 characters in the failure text, because a batch can carry more than
    // 62000 message bytes in hex.
    EXPECT_TRUE(parsed.get_child("dropped").empty()) << res.lines[2 * b].substr(0, 400);
    ExpectSameDeliveries(ModelDeliveries(parsed), Expected(all[b]));

    // The same packing: per payload, the same items of the same sizes.
    auto layout = ReadJson(res.lines[2 * b + 1]).get_child("layout");
    // Has to be an ASSERT: the loop walks the model's payloads and indexes ours with the same
    // counter, so unequal counts would read past the end. The item count below is checked for the
    // same reason.
    ASSERT_EQ(layout.size(), ours[b].size());
    size_t p = 0;
    for (const auto& payload : layout) {
      SCOPED_TRACE(testing::Message() << "payload " << p);
      const auto& items = ours[b][p++].items;
      ASSERT_EQ(payload.second.size(), items.size());
      size_t i = 0;
      for (const auto& it : payload.second) {
        const auto& item = items[i++];
        EXPECT_EQ(it.second.get<bool>("first"), !item.followOn);
        EXPECT_EQ(it.second.get<int>("fragment"), item.number);
        // The two sides say the same thing differently. The model marks a whole message as first
        // and last at once, while our parser has last for follow-ons and fragmented for first
        // fragments. A 1000-byte local message is thus last here, and the first piece of the
        // 1001-byte one is not.
        EXPECT_EQ(it.second.get<bool>("last"), item.followOn ? item.last : !item.fragmented);
        EXPECT_EQ(it.second.get<size_t>("size"), item.data.size());
      }
    }
  }
}

namespace {

// One payload laid out by the model: its items as JSON objects.
std::string Assemble(const std::vector<std::string>& items, int flagBits = 0) {
  // Puts all the items into one payload, in the order given.
  std::string req = "{\"op\": \"assemble\", \"flag_bits\": " + std::to_string(flagBits) + ", \"items\": [";
  for (size_t i = 0; i < items.size(); i++) req += (i ? ", " : "") + items[i];
  return req + "]}";
}

// extra goes in after the data, so it must start with a comma, as the msg_id, delivery and size
// fields in the cases do.
std::string FirstItem(const Bytes& data, const std::string& extra = "") {
  return "{\"first\": true, \"data\": \"" + Hex(data) + "\"" + extra + "}";
}

// A size in extra lets the item claim a length other than that of its data, such as 2000 for 10
// bytes.
std::string FollowOnItem(uint32_t msgID, int number, bool last, const Bytes& data, const std::string& extra = "") {
  return "{\"first\": false, \"msg_id\": " + std::to_string(msgID) + ", \"fragment\": " + std::to_string(number) +
         ", \"last\": " + (last ? "true" : "false") + ", \"data\": \"" + Hex(data) + "\"" + extra + "}";
}

}  // namespace

TEST_F(TunnelDataModelTest, ModelAndEndpointAgreeOnOddAndBrokenPayloads) {
  auto m = Whole(*MakeMessage(900)), n = Whole(*MakeMessage(700)), small = Whole(*MakeMessage(60));
  Bytes m1(m.begin(), m.begin() + 500), m2(m.begin() + 500, m.end());
  // Both halves can be cut again: the reverse-order case splits the 400 bytes of n2 at 200 into
  // fragments 1 and 2, behind the 300 bytes of n1.
  Bytes n1(n.begin(), n.begin() + 300), n2(n.begin() + 300, n.end());
  std::string router = ", \"router\": \"" + Hex(HashOf(4).data(), 32) + "\"";
  struct Case {
    const char* what;
    std::vector<std::string> payloads;  // assemble requests
    // Messages our endpoint rebuilds where the model, reading the format's
    // description to the letter, gives them up (delivered locally).
    std::vector<Bytes> alsoRebuilt = {};
  } cases[] = {
      {"a follow-on fragment too long for its payload leaves the current message",
       {Assemble({FirstItem(m1, ", \"msg_id\": 11")}), Assemble({FollowOnItem(11, 1, true, Bytes(10, 1), ", \"size\": 2000")}),
        Assemble({FollowOnItem(11, 1, true, m2)})}},
      {"a first fragment too long for its payload drops the rest",
       {Assemble({FirstItem(small), FirstItem(Bytes(5, 2), ", \"delivery\": \"router\", \"size\": 900" + router),
                  FirstItem(small)})}},
      {"fragmented without message ID", {Assemble({FirstItem(m1, ", \"msg_id\": null")})}},
      {"tunnel and router deliveries",
       {Assemble({FirstItem(small, ", \"delivery\": \"tunnel\", \"tunnel\": 77" + router),
                  FirstItem(small, ", \"delivery\": \"router\"" + router), FirstItem(small)})}},
      {"delivery type 3", {Assemble({FirstItem(small, ", \"delivery\": 3")})}},
      {"reserved flag bits of first fragments", {Assemble({FirstItem(small), FirstItem(n)}, 0x17)}},
      {"follow-on fragments first, in reverse",
       {Assemble({FollowOnItem(12, 2, true, Bytes(n2.begin() + 200, n2.end()))}),
        Assemble({FollowOnItem(12, 1, false, Bytes(n2.begin(), n2.begin() + 200))}),
        Assemble({FirstItem(n1, ", \"msg_id\": 12")})}},
      // The model drops the current message here; ours sets it aside, so
      // that the mixed fragments of two messages lose neither.
      {"a follow-on fragment of another message sets the current one aside",
       {Assemble({FirstItem(m1, ", \"msg_id\": 13")}), Assemble({FollowOnItem(14, 1, true, n2)}),
        Assemble({FollowOnItem(13, 1, true, m2)}), Assemble({FirstItem(n1, ", \"msg_id\": 14")})},
       {m}},
      {"a message set aside by another first fragment",
       {Assemble({FirstItem(m1, ", \"msg_id\": 15"), FirstItem(small)}), Assemble({FollowOnItem(15, 1, true, m2)})}},
      {"a second copy of a stored fragment",
       {Assemble({FollowOnItem(16, 1, true, m2)}), Assemble({FollowOnItem(16, 1, true, Bytes(m2.size(), 7))}),
        Assemble({FirstItem(m1, ", \"msg_id\": 16")})}},
      {"a message shorter than its header", {Assemble({FirstItem(Bytes(9, 3)), FirstItem(small)})}},
  };
  std::vector<std::string> requests;
  // Flattens the payloads of the cases into one run of the script. The line counter below walks
  // the answers in the same order to give each case its payloads back.
  for (const auto& c : cases) requests.insert(requests.end(), c.payloads.begin(), c.payloads.end());
  auto assembled = testutil::RunPythonScript(MODEL, requests, true);
  ASSERT_PY_OK(assembled);

  size_t line = 0;
  std::vector<std::vector<std::string> > payloads;
  std::vector<std::string> parses;
  for (const auto& c : cases) {
    payloads.emplace_back();
    for (size_t i = 0; i < c.payloads.size(); i++)
      payloads.back().push_back(ReadJson(assembled.lines[line++]).get<std::string>("payload"));
    for (bool inbound : {true, false}) {
      std::string req = std::string("{\"op\": \"parse\", \"inbound\": ") + (inbound ? "true" : "false") + ", \"payloads\": [";
      for (size_t i = 0; i < payloads.back().size(); i++) req += (i ? ", \"" : "\"") + payloads.back()[i] + "\"";
      parses.push_back(req + "]}");
    }
  }
  // Needs a second run, because the parse requests contain the payloads that the first run
  // produced.
  auto parsed = testutil::RunPythonScript(MODEL, parses, true);
  ASSERT_PY_OK(parsed);
  for (size_t k = 0; k < std::size(cases); k++) {
    for (bool inbound : {true, false}) {
      SCOPED_TRACE(testing::Message() << cases[k].what << (inbound ? ", inbound" : ", transit"));
      auto model = ModelDeliveries(ReadJson(parsed.lines[2 * k + (inbound ? 0 : 1)]));
      // Goes on the end of the model's list, although the endpoint finishes m before n in that
      // case. The comparison therefore must not depend on delivery order.
      for (const auto& kept : cases[k].alsoRebuilt) model.emplace_back(eDeliveryTypeLocal, "", 0, kept);
      // A fresh endpoint for each case and direction, so that fragments left incomplete by one
      // case can't reach another.
      i2p::tunnel::TunnelEndpoint endpoint(inbound);
      ExpectSameDeliveries(ReassembleAt(endpoint, payloads[k]), model);
    }
  }
}
