/*
 * Ties one local destination to at most one inbound and one outbound tunnel. The Create functions
 * make the tunnels, Start starts those that exist, and StopTunnels drops them so that they can be
 * made again. Stop goes further and stops the local destination too.
 */
#include "protocols/bob/BOBDestination.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/Log.h"
#include "client/I2PService.h"
#include "destination/Destination.h"
#include "protocols/bob/BOBEnvironment.h"

namespace i2p {
namespace client {

BOBDestination::BOBDestination(std::shared_ptr<BOBEnvironment> environment,
                               std::shared_ptr<ClientDestination> localDestination, const std::string& nickname,
                               const std::string& inhost, const std::string& outhost, uint16_t inport,
                               uint16_t outport, bool quiet)
    : m_Environment(std::move(environment)),
      m_LocalDestination(std::move(localDestination)),
      m_Nickname(nickname),
      m_InHost(inhost),
      m_OutHost(outhost),
      m_InPort(inport),
      m_OutPort(outport),
      m_Quiet(quiet) {}

BOBDestination::~BOBDestination() {
  // The tunnels use the local destination, so they are stopped before it is deleted.
  StopTunnels();
  m_Environment->DeleteDestination(m_LocalDestination);
}

void BOBDestination::Start() {
  if (m_OutboundTunnel) m_OutboundTunnel->Start();
  if (m_InboundTunnel) m_InboundTunnel->Start();
  m_IsRunning = true;
}

void BOBDestination::StopTunnels() {
  m_IsRunning = false;
  if (m_OutboundTunnel) {
    m_OutboundTunnel->Stop();
    // Dropping the pointer matters: CreateOutboundTunnel does nothing while one is set. It also
    // makes repeated calls harmless.
    m_OutboundTunnel.reset();
  }
  if (m_InboundTunnel) {
    m_InboundTunnel->Stop();
    m_InboundTunnel.reset();
  }
}

void BOBDestination::Stop() {
  StopTunnels();
  // The local destination is stopped once, however often Stop is called.
  if (m_IsLocalStopped) return;
  m_IsLocalStopped = true;
  m_Environment->StopDestination(m_LocalDestination);
}

void BOBDestination::CreateInboundTunnel(uint16_t port, const std::string& host) {
  if (m_InboundTunnel) return;
  m_InPort = port;
  m_InHost = host;
  // An unset host must not open the nickname's destination to every
  // interface: it means the loopback address.
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  if (!host.empty()) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    // A host that is no literal address, such as localhost, is logged and the endpoint stays on
    // loopback.
    if (ec)
      LogPrint(eLogError, "BOB: ", ec.message());
    else
      endpoint.address(address);
  }
  m_InboundTunnel = m_Environment->MakeInboundTunnel(endpoint, m_LocalDestination);
}

void BOBDestination::CreateOutboundTunnel(const std::string& host, uint16_t port, bool quiet) {
  // An existing tunnel keeps its host and port; new values need StopTunnels first.
  if (m_OutboundTunnel) return;
  m_OutHost = host;
  m_OutPort = port;
  m_OutboundTunnel = m_Environment->MakeOutboundTunnel(host, port, m_LocalDestination, quiet);
}

const data::PrivateKeys& BOBDestination::GetKeys() const { return m_LocalDestination->GetPrivateKeys(); }

}  // namespace client
}  // namespace i2p
