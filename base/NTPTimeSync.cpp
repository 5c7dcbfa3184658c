#include "base/NTPTimeSync.h"

#include <openssl/rand.h>
#include <poll.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/asio/post.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Thread.h"
#include "base/Timestamp.h"

namespace i2p {
namespace util {

namespace {

using boost::asio::ip::udp;

constexpr size_t NTP_PACKET_SIZE = 48;
constexpr uint32_t NTP_UNIX_EPOCH_DELTA = 2208988800u;  // 1900-01-01 to 1970-01-01
constexpr size_t NTP_ORIGINATE_TIMESTAMP = 24;
constexpr size_t NTP_RECEIVE_SECONDS = 32;
constexpr size_t NTP_TRANSMIT_TIMESTAMP = 40;
constexpr size_t NTP_TIMESTAMP_SIZE = 8;
constexpr uint8_t NTP_MODE_SERVER = 4;

using NTPTimestamp = std::array<uint8_t, NTP_TIMESTAMP_SIZE>;

// Seconds since 1970 of the server's clock, or a reason to drop the datagram.
// The reply must echo the request's transmit time as its originate time: a
// sender that has not seen the request cannot answer it. A server that is
// not synchronised answers with a zero stratum (a kiss code) or zero
// timestamps; taking those would move the clock back to 1970.
std::optional<uint64_t> ParseReply(const uint8_t* buf, size_t len, const NTPTimestamp& sent,
                                   const char*& reason) {
  if (len < NTP_PACKET_SIZE) {
    reason = "too short";
    return std::nullopt;
  }
  if (std::memcmp(buf + NTP_ORIGINATE_TIMESTAMP, sent.data(), sent.size()) != 0) {
    reason = "originate time is not the request's";
    return std::nullopt;
  }
  if ((buf[0] & 0x07) != NTP_MODE_SERVER) {
    reason = "not a server reply";
    return std::nullopt;
  }
  if (buf[1] == 0) {
    reason = "stratum 0";
    return std::nullopt;
  }
  if (bufbe32toh(buf + NTP_TRANSMIT_TIMESTAMP) <= NTP_UNIX_EPOCH_DELTA) {
    reason = "transmit time unset or before 1970";
    return std::nullopt;
  }
  uint32_t received = bufbe32toh(buf + NTP_RECEIVE_SECONDS);
  if (received <= NTP_UNIX_EPOCH_DELTA) {
    reason = "receive time unset or before 1970";
    return std::nullopt;
  }
  return uint64_t(received - NTP_UNIX_EPOCH_DELTA);
}

// Waits up to `wait` for the socket to become readable.
bool WaitReadable(udp::socket& socket, std::chrono::milliseconds wait) {
  pollfd p{};
  p.fd = socket.native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & (POLLIN | POLLERR));
}

}  // namespace

NTPTimeSync::NTPTimeSync(Settings settings, NTPReachabilityFn reachable)
    : m_Timer(m_Service), m_Settings(std::move(settings)), m_Reachable(std::move(reachable)) {
  if (m_Settings.servers.empty()) m_Settings.servers.emplace_back();
}

NTPTimeSync::~NTPTimeSync() { Stop(); }

void NTPTimeSync::Start() {
  if (m_IsRunning) return;
  m_IsRunning = true;
  LogPrint(eLogInfo, "Timestamp: NTP time sync starting");
  m_Service.restart();
  m_Work.emplace(m_Service.get_executor());
  boost::asio::post(m_Service, [this] { Sync(); });
  m_Thread = std::make_unique<std::thread>(&NTPTimeSync::Run, this);
}

void NTPTimeSync::Stop() {
  if (!m_IsRunning) return;
  LogPrint(eLogInfo, "Timestamp: NTP time sync stopping");
  m_IsRunning = false;
  m_Work.reset();
  m_Service.stop();
  if (m_Thread) {
    m_Thread->join();
    m_Thread.reset();
  }
  // Only now: the timer belongs to the thread while it runs. A wait left
  // pending ends as cancelled on the next start.
  m_Timer.cancel();
}

void NTPTimeSync::Run() {
  SetThreadName("Timesync");
  while (m_IsRunning) {
    try {
      m_Service.run();
    } catch (const std::exception& ex) {
      LogPrint(eLogError, "Timestamp: NTP time sync exception: ", ex.what());
    }
  }
}

void NTPTimeSync::Sync() {
  const auto& servers = m_Settings.servers;
  SyncTimeWithNTP(servers[static_cast<size_t>(std::rand()) % servers.size()]);
  if (!m_IsRunning) return;
  m_Timer.expires_after(m_Settings.syncInterval);
  m_Timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec != boost::asio::error::operation_aborted) Sync();
  });
}

std::vector<std::string> NTPTimeSync::SplitServerList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<udp::endpoint> NTPTimeSync::PickEndpoint(const std::vector<udp::endpoint>& endpoints,
                                                       const NTPReachability& r) {
  for (const auto& ep : endpoints) {
    const auto a = ep.address();
    if (a.is_unspecified()) continue;
    if (a.is_v4() ? r.v4 : (net::IsYggdrasilAddress(a.to_v6()) ? r.mesh : r.v6)) return ep;
  }
  return std::nullopt;
}

void NTPTimeSync::SyncTimeWithNTP(const std::string& address) {
  LogPrint(eLogInfo, "Timestamp: NTP request to ", address);
  boost::asio::io_context service;
  boost::system::error_code ec;
  std::vector<udp::endpoint> endpoints;
  // An empty name would make the resolver answer with this host's own
  // addresses; it names no server.
  if (!address.empty()) {
    udp::resolver resolver(service);
    auto results = resolver.resolve(address, std::to_string(m_Settings.port),
                                    udp::resolver::numeric_service, ec);
    if (!ec)
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (address.empty() || ec || endpoints.empty()) {
    LogPrint(eLogError, "Timestamp: Couldn't resolve address ", address);
    return;
  }
  auto endpoint = PickEndpoint(endpoints, m_Reachable ? m_Reachable() : NTPReachability{});
  if (!endpoint) {
    LogPrint(eLogError, "Timestamp: can't find compatible address for ", address);
    return;
  }

  udp::socket socket(service);
  socket.open(endpoint->protocol(), ec);
  if (ec) {
    LogPrint(eLogError, "Timestamp: Couldn't open UDP socket");
    return;
  }
  uint8_t buf[NTP_PACKET_SIZE] = {0};
  buf[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
  // Random rather than our clock: it tells nothing about this host, and
  // whoever would forge the reply has to guess all 64 bits.
  NTPTimestamp sent;
  if (RAND_bytes(sent.data(), static_cast<int>(sent.size())) != 1) {
    LogPrint(eLogError, "Timestamp: NTP error: no random bytes for the request");
    return;
  }
  std::memcpy(buf + NTP_TRANSMIT_TIMESTAMP, sent.data(), sent.size());
  socket.send_to(boost::asio::buffer(buf, NTP_PACKET_SIZE), *endpoint, 0, ec);
  if (ec) {
    LogPrint(eLogError, "Timestamp: NTP error: ", ec.message());
    return;
  }

  std::optional<uint64_t> serverTime;
  for (int i = 0; i < m_Settings.replyPolls && !serverTime; ++i) {
    if (!WaitReadable(socket, m_Settings.replyPollInterval)) continue;
    udp::endpoint sender;
    size_t len = socket.receive_from(boost::asio::buffer(buf, NTP_PACKET_SIZE), sender, 0, ec);
    if (ec) {
      LogPrint(eLogError, "Timestamp: NTP error: ", ec.message());
      return;
    }
    if (sender != *endpoint) {
      LogPrint(eLogError, "Timestamp: NTP reply from unexpected sender ", sender, " dropped");
      continue;
    }
    const char* reason = "";
    serverTime = ParseReply(buf, len, sent, reason);
    if (!serverTime)
      LogPrint(eLogError, "Timestamp: NTP reply from ", address, " dropped: ", reason);
  }
  if (!serverTime) return;

  int64_t offset = static_cast<int64_t>(*serverTime) - static_cast<int64_t>(GetLocalSecondsSinceEpoch());
  SetTimeOffset(offset);
  LogPrint(eLogInfo, "Timestamp: ", address, " time offset from system time is ", offset,
           " seconds");
}

}  // namespace util
}  // namespace i2p
