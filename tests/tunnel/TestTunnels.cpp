/*
 * Records what a tunnels manager does with its tunnels: their calls append "name:event" strings to
 * one EventLog under its mutex, so a test can check the order across tunnels even while another
 * thread adds to it.
 */
#include "TestTunnels.h"

#include <openssl/rand.h>

#include <utility>

#include "base/ByteOrder.h"
#include "i2np/I2NPBuilders.h"

namespace tunneltest {

void EventLog::Add(std::string event) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Events.push_back(std::move(event));
}

std::vector<std::string> EventLog::Events() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Events;
}

size_t EventLog::Size() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Events.size();
}

void EventLog::Clear() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Events.clear();
}

void RecordingTunnel::HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&&) {
  m_Log.Add(m_Name + ":data");
  // Runs after the event is logged, so a test woken by this callback already finds it in the log.
  if (onData) onData();
}

void RecordingTunnel::SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage> msg) {
  m_Log.Add(m_Name + ":gateway");
  gatewayMessages.push_back(std::move(msg));
}

void RecordingTunnel::FlushTunnelDataMsgs() {
  m_Log.Add(m_Name + ":flush");
  if (onFlush) onFlush();
}

std::shared_ptr<i2p::I2NPMessage> TunnelDataFor(uint32_t tunnelID) {
  uint8_t payload[i2p::TUNNEL_DATA_MSG_SIZE];
  RAND_bytes(payload, sizeof(payload));
  // The big-endian tunnel ID replaces the first 4 random bytes, so it must be written after the
  // random fill.
  htobe32buf(payload, tunnelID);
  return i2p::CreateI2NPMessage(i2p::eI2NPTunnelData, payload, sizeof(payload));
}

std::shared_ptr<i2p::I2NPMessage> TunnelGatewayFor(uint32_t tunnelID, std::shared_ptr<i2p::I2NPMessage> inner) {
  return i2p::CreateTunnelGatewayMsg(tunnelID, inner->GetBuffer(), inner->GetLength());
}

}  // namespace tunneltest
