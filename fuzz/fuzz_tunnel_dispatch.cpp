// The tunnels manager's dispatch of TunnelData and TunnelGateway messages.
// The input is a list of records: a kind byte, a 2-byte big-endian length
// and that many bytes. Kind 0 makes them the payload of a TunnelData
// message, 1 of a TunnelGateway message, anything else a whole received
// message, header included. One pass goes over them all with tunnels 1 (an
// inbound endpoint), 2 (a transit endpoint) and 3 (a gateway) in the table;
// TunnelData for the endpoints gets a matching checksum.

#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCommon.h"
#include "FuzzTunnel.h"
#include "base/ByteOrder.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"

namespace {

class FuzzTunnels : public i2p::tunnel::Tunnels {
 public:
  using Tunnels::HandleTunnelMessages;
};

class EndpointTunnel : public i2p::tunnel::TunnelBase {
 public:
  EndpointTunnel(uint32_t tunnelID, bool inbound) : TunnelBase(tunnelID, 0, i2p::data::IdentHash()), m_Endpoint(inbound) {}
  void HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&& msg) override {
    uint8_t payload[i2p::TUNNEL_DATA_MSG_SIZE];
    std::memcpy(payload, msg->GetPayload(), sizeof(payload));
    fuzztunnel::FixChecksum(payload);
    m_Endpoint.HandleDecryptedTunnelDataMsg(fuzztunnel::EndpointMessage(payload));
  }
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>) override {}
  void FlushTunnelDataMsgs() override { m_Endpoint.FlushI2NPMsgs(); }
  void EncryptTunnelMsg(std::shared_ptr<const i2p::I2NPMessage>, std::shared_ptr<i2p::I2NPMessage>) override {}

 private:
  i2p::tunnel::TunnelEndpoint m_Endpoint;
};

class GatewayTunnel : public i2p::tunnel::TunnelBase {
 public:
  GatewayTunnel() : TunnelBase(3, 33, i2p::data::IdentHash()), m_Gateway(*this) {}
  void HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&&) override {}
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage> msg) override {
    FUZZ_CHECK(msg->GetLength() >= i2p::I2NP_HEADER_SIZE);
    i2p::tunnel::TunnelMessageBlock block;
    block.deliveryType = i2p::tunnel::eDeliveryTypeLocal;
    block.tunnelID = 0;
    block.data = std::move(msg);
    m_Gateway.PutTunnelDataMsg(block);
  }
  void FlushTunnelDataMsgs() override { m_Gateway.SendBuffer(); }
  void EncryptTunnelMsg(std::shared_ptr<const i2p::I2NPMessage> in, std::shared_ptr<i2p::I2NPMessage> out) override {
    std::memcpy(out->GetPayload() + 4, in->GetPayload() + 4, i2p::TUNNEL_DATA_ENCRYPTED_SIZE);
  }

 private:
  i2p::tunnel::TunnelGateway m_Gateway;
};

FuzzTunnels& Manager() {
  static FuzzTunnels* tunnels = [] {
    auto* t = new FuzzTunnels;
    t->AddTunnel(std::make_shared<EndpointTunnel>(1, true));
    t->AddTunnel(std::make_shared<EndpointTunnel>(2, false));
    t->AddTunnel(std::make_shared<GatewayTunnel>());
    return t;
  }();
  return *tunnels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztunnel::InstallServices();
  auto& tunnels = Manager();
  i2p::I2NPMessageList msgs;
  size_t pos = 0;
  while (pos + 3 <= size && msgs.size() < 200) {
    uint8_t kind = data[pos];
    size_t len = bufbe16toh(data + pos + 1);
    pos += 3;
    if (len > size - pos) len = size - pos;
    const uint8_t* bytes = data + pos;
    pos += len;
    std::shared_ptr<i2p::I2NPMessage> msg;
    if (kind == 0)
      msg = i2p::CreateI2NPMessage(i2p::eI2NPTunnelData, bytes, len);
    else if (kind == 1)
      msg = i2p::CreateI2NPMessage(i2p::eI2NPTunnelGateway, bytes, len);
    else
      msg = i2p::CreateI2NPMessage(bytes, len);
    if (msg) msgs.push_back(std::move(msg));
  }
  tunnels.HandleTunnelMessages(msgs);
  FUZZ_CHECK(msgs.empty());
  return 0;
}
