// What control clients send: arbitrary bytes as the first read of a
// connection (at most one buffer), the rest as the body pieces an HTTP
// request's Content-Length asks for, through the framing, the JSON reading
// and the methods on a router double. Every reply is one line of valid JSON
// with the members in their place; a password change and a shutdown only
// touch the double.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>

#include "FuzzCommon.h"
#include "console/I2PControlMethods.h"
#include "console/I2PControlRequest.h"
#include "tests/console/FakeControlRouter.h"

using namespace i2p::client;

namespace {

void CheckReply(const std::string& reply) {
  if (reply.empty()) return;  // dropped without reply
  FUZZ_CHECK(reply.back() == '\n');
  FUZZ_CHECK(reply.rfind("{\"id\":", 0) == 0);
  FUZZ_CHECK(reply.find("\"jsonrpc\":\"2.0\"}\n") == reply.size() - 17);
  boost::property_tree::ptree tree;
  std::istringstream in(reply);
  boost::property_tree::read_json(in, tree);  // throws, and so fails the run, on invalid JSON
  FUZZ_CHECK(tree.get_child_optional("result") || tree.get_child_optional("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testutil::ControlRouterState state;
  state.tunnels.clients = {{"a.b", "aaa.b32.i2p", -1}};
  state.sam = std::vector<ControlSamSession>{{"s.1", "n", "ddd.b32.i2p", {{1, "127.0.0.1:1"}}}};
  testutil::FakeControlRouter router(state);
  I2PControlMethods methods(router, "brandel", [](int) {}, [] { return uint64_t{1}; });
  // Token "1" is valid, so that inputs reach every handler.
  methods.HandleRequest(R"({"id":0,"method":"Authenticate","params":{"API":1,"Password":"brandel"}})");

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string first(input.substr(0, control::REQUEST_BUFFER_SIZE));
  std::string_view rest = input.substr(first.size());
  std::string body = first;
  if (control::IsHttpRequest(first)) {
    auto head = control::ParseHttpHead(first);
    if (head.status == control::HttpHead::eIncomplete) return 0;
    if (head.status == control::HttpHead::eBadLength) {
      FUZZ_CHECK(!head.error.empty());
      CheckReply(control::ErrorReply(control::ERROR_PARSE, head.error));
      return 0;
    }
    FUZZ_CHECK(head.bodyOffset <= first.size());
    FUZZ_CHECK(head.contentLength <= control::MAX_BODY_LENGTH);
    body = first.substr(head.bodyOffset);
    while (size_t n = control::NextBodyRead(head, body.size())) {
      FUZZ_CHECK(n <= control::REQUEST_BUFFER_SIZE);
      if (rest.empty()) break;  // the client sent no more
      auto piece = rest.substr(0, n);
      body += piece;
      rest.remove_prefix(piece.size());
    }
  }
  CheckReply(methods.HandleRequest(body));
  return 0;
}
