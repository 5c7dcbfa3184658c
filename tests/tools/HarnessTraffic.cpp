#include "tools/HarnessTraffic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "tools/HarnessLines.h"
#include "transport/NTCP2Server.h"
#include "transport/Transports.h"
#include "transport/ssu2/SSU2.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using i2p::transport::NTCP2Session;
using i2p::transport::SSU2Session;
using i2p::transport::TransportSession;

// The session's queue is refilled in batches once it has drained to the low
// mark, so it never holds more than both together: far below the counts at
// which a session drops messages (250) or gives up (500).
constexpr size_t kBatch = 32;
constexpr size_t kLowMark = 32;
// An SSU2 session refuses messages that have a drop callback while the head
// of its queue lags (a fraction of a second once it has a round-trip time),
// and drops those that waited 4 seconds: it gets small batches, each once
// its queue is empty.
constexpr size_t kSSU2Batch = 4;
constexpr size_t kSSU2LowMark = 0;
constexpr auto kTrafficPoll = 1ms;
constexpr auto kHandOverDeadline = 10s;
// A peer that refused us is not asked again at once.
constexpr auto kProbeInterval = 1s;

std::string TrafficEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  std::string v = TrafficEnv(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (*end) {
    LogPrint(eLogError, "Harness: ", name, "=", v, " is not a number; ", fallback, " taken");
    return fallback;
  }
  return n;
}

class Traffic : public std::enable_shared_from_this<Traffic> {
 public:
  bool Configure();
  void Start();
  void Stop();

 private:
  void Receive(std::shared_ptr<i2p::I2NPMessage> msg);
  void Run();
  // Sleeps for d; false once the harness is stopping.
  bool Sleep(std::chrono::milliseconds d);
  bool ReadPeer();
  // The peer's session over NTCP2, else over SSU2, with the loop it runs on.
  std::shared_ptr<TransportSession> FindSession(boost::asio::io_context** loop = nullptr) const;
  std::shared_ptr<TransportSession> WaitForSession();
  bool Send(std::shared_ptr<TransportSession> session);
  std::shared_ptr<i2p::I2NPMessage> MakeMessage(size_t index, size_t size, std::string& line) const;
  // Returns once everything posted to the session's loop so far has run.
  void WaitForLoop();

  std::string m_PeerFile;
  i2p::data::IdentHash m_Peer;
  unsigned long m_Count = 0, m_Seed = 1, m_MaxSize = 60000, m_MinVersion = 0;
  // The traffic messages' IDs run on from here. The receiving session drops
  // a message whose ID it saw in the last seconds as a repeat: random IDs
  // made two of 2,000 messages share one about once in a thousand runs.
  uint32_t m_MsgIDBase = 0;
  bool m_Reply = false;
  LineFile m_Sent, m_Received;
  std::atomic<uint64_t> m_NumReceived{0};
  i2p::transport::NTCP2Server* m_NTCP2 = nullptr;
  i2p::transport::SSU2Server* m_SSU2 = nullptr;
  boost::asio::io_context* m_Loop = nullptr;  // of the session in use

  std::mutex m_StopMutex;
  std::condition_variable m_StopCv;
  bool m_Stopping = false;
  std::thread m_Thread;
};

bool Traffic::Configure() {
  m_PeerFile = TrafficEnv("VANTRO_TRAFFIC_PEER");
  const std::string received = TrafficEnv("VANTRO_TRAFFIC_RECEIVED");
  if (m_PeerFile.empty() && received.empty()) return false;
  m_Count = EnvNumber("VANTRO_TRAFFIC_COUNT", 0);
  m_Seed = EnvNumber("VANTRO_TRAFFIC_SEED", 1);
  m_MsgIDBase = std::random_device{}();
  m_MaxSize = std::clamp<unsigned long>(EnvNumber("VANTRO_TRAFFIC_MAX_SIZE", 60000), 1,
                                        i2p::I2NP_MAX_MESSAGE_SIZE - i2p::I2NP_HEADER_SIZE);
  m_MinVersion = EnvNumber("VANTRO_TRAFFIC_MIN_VERSION", 0);
  m_Reply = TrafficEnv("VANTRO_TRAFFIC_REPLY") == "1";
  m_Sent.Open(TrafficEnv("VANTRO_TRAFFIC_SENT"));
  m_Received.Open(received);
  return true;
}

void Traffic::Start() {
  m_NTCP2 = dynamic_cast<i2p::transport::NTCP2Server*>(i2p::transport::transports.GetNTCP2Server());
  m_SSU2 = dynamic_cast<i2p::transport::SSU2Server*>(i2p::transport::transports.GetSSU2Server());
  // The lambdas hold the object: a snapshot of the entries may still be in
  // use for a moment after they have been cleared.
  auto self = shared_from_this();
  i2p::I2NPTunnelsEntries entries;
  entries.PostTunnelData = [self](std::shared_ptr<i2p::I2NPMessage> msg) { self->Receive(std::move(msg)); };
  entries.PostTunnelDataList = [self](i2p::I2NPMessageList& msgs) {
    for (auto& msg : msgs) self->Receive(std::move(msg));
    msgs.clear();
  };
  i2p::SetI2NPTunnelsEntries(std::move(entries));
  LogPrint(eLogInfo, "Harness: Traffic mode, ", m_Count, " messages to send");
  if (m_Count > 0) m_Thread = std::thread([self] { self->Run(); });
}

void Traffic::Stop() {
  {
    std::lock_guard<std::mutex> l(m_StopMutex);
    m_Stopping = true;
  }
  m_StopCv.notify_all();
  if (m_Thread.joinable()) m_Thread.join();
  i2p::SetI2NPTunnelsEntries(i2p::I2NPTunnelsEntries());
}

bool Traffic::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(m_StopMutex);
  return !m_StopCv.wait_for(l, d, [this] { return m_Stopping; });
}

void Traffic::Receive(std::shared_ptr<i2p::I2NPMessage> msg) {
  if (!msg) return;
  if (msg->GetTypeID() != i2p::eI2NPTunnelGateway) {
    LogPrint(eLogWarning, "Harness: Unexpected tunnel message of type ", static_cast<int>(msg->GetTypeID()));
    return;
  }
  const size_t len = msg->GetPayloadLength();
  if (!len) return;  // one that opened the session
  m_Received.Write(Line(msg->GetPayload(), len));
  m_NumReceived++;
}

bool Traffic::ReadPeer() {
  std::ifstream in(m_PeerFile, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  i2p::data::IdentityEx ident;
  // a file still being written may be short
  if (buf.empty() || !ident.FromBuffer(buf.data(), buf.size())) return false;
  m_Peer = ident.GetIdentHash();
  return true;
}

namespace {

// Ended, or on its way out.
bool IsEnded(const std::shared_ptr<TransportSession>& s) {
  if (auto ntcp2 = std::dynamic_pointer_cast<NTCP2Session>(s)) return ntcp2->IsTerminated();
  auto ssu2 = std::dynamic_pointer_cast<SSU2Session>(s);
  return !ssu2 || ssu2->GetState() >= i2p::transport::eSSU2SessionStateClosing;
}

}  // namespace

std::shared_ptr<TransportSession> Traffic::FindSession(boost::asio::io_context** loop) const {
  if (m_NTCP2) {
    auto sessions = m_NTCP2->GetNTCP2Sessions();
    auto it = sessions.find(m_Peer);
    if (it != sessions.end()) {
      if (loop) *loop = &m_NTCP2->GetService();
      return it->second;
    }
  }
  if (m_SSU2) {
    if (auto s = m_SSU2->FindSession(m_Peer)) {
      if (loop) *loop = &m_SSU2->GetService();
      return s;
    }
  }
  return nullptr;
}

std::shared_ptr<TransportSession> Traffic::WaitForSession() {
  const std::string peer = i2p::data::GetIdentHashAbbreviation(m_Peer);
  auto lastProbe = std::chrono::steady_clock::now() - kProbeInterval;
  for (;;) {
    boost::asio::io_context* loop = nullptr;
    auto s = FindSession(&loop);
    if (s && s->IsEstablished() && !IsEnded(s)) {
      if (s->GetVersion() >= m_MinVersion) {
        m_Loop = loop;
        return s;
      }
      if (s->IsOutgoing()) {
        LogPrint(eLogInfo, "Harness: Traffic session to ", peer, " speaks version ",
                 static_cast<int>(s->GetVersion()), ", below ", m_MinVersion, "; closing it");
        s->Done();
        while (FindSession() == s)
          if (!Sleep(10ms)) return nullptr;
      }
      // an incoming one is the peer's to replace
    } else if (!m_Reply && !i2p::transport::transports.IsConnected(m_Peer) &&
               std::chrono::steady_clock::now() - lastProbe >= kProbeInterval) {
      // an empty message makes the transports connect
      lastProbe = std::chrono::steady_clock::now();
      const uint8_t none = 0;
      auto probe = i2p::CreateI2NPMessage(i2p::eI2NPTunnelGateway, &none, 0);
      i2p::transport::transports.SendMessage(m_Peer, probe);
    }
    if (!Sleep(50ms)) return nullptr;
  }
}

std::shared_ptr<i2p::I2NPMessage> Traffic::MakeMessage(size_t index, size_t size, std::string& line) const {
  std::vector<uint8_t> payload(size);
  std::mt19937_64 gen((static_cast<uint64_t>(m_Seed) << 32) ^ index);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t r = gen();
    for (size_t k = 0; k < 8 && i + k < size; k++) payload[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  line = Line(payload.data(), size);
  auto msg = i2p::CreateI2NPMessage(i2p::eI2NPTunnelGateway, payload.data(), size);
  if (msg) {
    msg->SetMsgID(m_MsgIDBase + static_cast<uint32_t>(index));
    msg->dropCallback = [index, size] {
      LogPrint(eLogError, "Harness: Traffic message ", index, " of ", size, " bytes dropped");
    };
  }
  return msg;
}

void Traffic::WaitForLoop() {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  boost::asio::post(*m_Loop, [done] { done->set_value(); });
  if (ran.wait_for(kHandOverDeadline) != std::future_status::ready)
    LogPrint(eLogWarning, "Harness: Transport loop busy for ", kHandOverDeadline.count(), " seconds");
}

bool Traffic::Send(std::shared_ptr<TransportSession> session) {
  std::vector<size_t> sizes(m_Count);
  for (size_t i = 0; i < m_Count; i++)
    sizes[i] = m_Count == 1 ? m_MaxSize : 1 + static_cast<size_t>(static_cast<uint64_t>(i) * (m_MaxSize - 1) / (m_Count - 1));
  std::mt19937 order(static_cast<uint32_t>(m_Seed));
  std::shuffle(sizes.begin(), sizes.end(), order);

  const bool ssu2 = std::dynamic_pointer_cast<SSU2Session>(session) != nullptr;
  const size_t batchSize = ssu2 ? kSSU2Batch : kBatch, lowMark = ssu2 ? kSSU2LowMark : kLowMark;
  size_t i = 0;
  while (i < m_Count) {
    while (session->GetSendQueueSize() > lowMark && !IsEnded(session))
      if (!Sleep(kTrafficPoll)) return false;
    if (IsEnded(session)) {
      LogPrint(eLogError, "Harness: Traffic session ended after ", i, " messages");
      return false;
    }
    i2p::transport::MessageList batch;
    for (size_t k = 0; k < batchSize && i < m_Count; k++, i++) {
      std::string line;
      auto msg = MakeMessage(i, sizes[i], line);
      if (!msg) {
        LogPrint(eLogError, "Harness: No message of ", sizes[i], " bytes");
        return false;
      }
      batch.push_back(std::move(msg));
      m_Sent.Write(line);
    }
    auto taken = i2p::transport::transports.SendMessages(m_Peer, std::move(batch));
    if (taken.wait_for(kHandOverDeadline) != std::future_status::ready) {
      LogPrint(eLogError, "Harness: Transports did not take traffic messages in ", kHandOverDeadline.count(),
               " seconds");
      return false;
    }
    if (taken.get() != session) {
      LogPrint(eLogError, "Harness: Traffic messages went to another session after ", i, " messages");
      return false;
    }
    WaitForLoop();
  }
  return true;
}

void Traffic::Run() {
  if (!m_NTCP2 && !m_SSU2) {
    LogPrint(eLogError, "Harness: Traffic needs NTCP2 or SSU2");
    return;
  }
  while (!ReadPeer())
    if (!Sleep(100ms)) return;
  const std::string peer = i2p::data::GetIdentHashAbbreviation(m_Peer);
  LogPrint(eLogInfo, "Harness: Traffic peer ", m_Peer.ToBase64());
  if (m_Reply) {
    while (m_NumReceived == 0)
      if (!Sleep(10ms)) return;
  }
  auto session = WaitForSession();
  if (!session) return;
  const bool ssu2 = std::dynamic_pointer_cast<SSU2Session>(session) != nullptr;
  LogPrint(eLogInfo, "Harness: Traffic session to ", peer, ", ", session->IsOutgoing() ? "outgoing" : "incoming",
           ", version ", static_cast<int>(session->GetVersion()), ", ", ssu2 ? "SSU2" : "NTCP2");
  const auto start = std::chrono::steady_clock::now();
  if (Send(session)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    LogPrint(eLogInfo, "Harness: Sent ", m_Count, " traffic messages in ", ms.count(), " ms");
  }
}

std::shared_ptr<Traffic> g_Traffic;

}  // namespace

void StartTraffic() {
  auto traffic = std::make_shared<Traffic>();
  if (!traffic->Configure()) return;
  traffic->Start();
  g_Traffic = std::move(traffic);
}

void StopTraffic() {
  if (!g_Traffic) return;
  g_Traffic->Stop();
  g_Traffic.reset();
}

}  // namespace harness
