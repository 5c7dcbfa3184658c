/*
 * Sends and receives test streams over the harness's destinations and notes the size and hash of
 * what went through. One thread follows a growing command file, opens a stream for each line and
 * posts a Sender to the destination's thread; acceptors make a Reader for each incoming stream.
 * Both kinds of transfer share one Mode, which holds the output files, the stop flag and weak
 * references to the transfers. StopStreams ends the command thread, and ReleaseStreams later drops
 * the streams.
 */
#include "tools/HarnessStreams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "base/Log.h"
#include "destination/Destination.h"
#include "destination/Streaming.h"
#include "tools/HarnessLines.h"
#include "tunnel/Tunnel.h"

namespace harness {

namespace {

using namespace std::chrono_literals;
using i2p::stream::Stream;

constexpr size_t kChunk = 64 * 1024;
// Written ahead of what the stream has taken: well above a full window of
// 512 packets, so that the send queue never runs dry (a stream whose queue
// empties gives up its window growth).
constexpr uint64_t kQueued = 2 * 1024 * 1024;
constexpr uint64_t kProgressStep = 1024 * 1024;
constexpr int kSilenceTimeout = 600;  // seconds a stream may stay silent
constexpr auto kStreamReadyDeadline = 300s;
constexpr auto kLookupDeadline = 60s;
constexpr int kLookupAttempts = 3;
constexpr auto kPoll = 200ms;

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Address(const i2p::data::IdentHash& ident) { return ident.ToBase32() + ".b32.i2p"; }

// The line without its end, for the log.
std::string Trimmed(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

class Transfer;

// Held by every transfer and by the acceptors.
class Mode {
 public:
  LineFile sent, received;
  // Atomic because stream handlers read it without a lock while Stop sets it from another thread.
  std::atomic<bool> stopping{false};

  // A transfer to let go of its stream at the end.
  void Keep(std::weak_ptr<Transfer> t) {
    // Acceptors and the command thread may add at the same time. The pointers are weak, so this
    // list does not keep a finished transfer alive.
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Transfers.push_back(std::move(t));
  }
  // Hands the list over, so the lock is not held while the transfers are released.
  std::vector<std::weak_ptr<Transfer> > Take() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return std::move(m_Transfers);
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::weak_ptr<Transfer> > m_Transfers;
};

// The stream's queued handlers hold the transfer, and the transfer the
// stream: the transfer lets go of it when it ends, and Release breaks the
// cycle for those still running when the harness stops.
class Transfer {
 public:
  Transfer(std::shared_ptr<Mode> mode, std::shared_ptr<Stream> stream)
      : m_Mode(std::move(mode)), m_Stream(std::move(stream)) {}
  virtual ~Transfer() = default;
  void Release() { m_Stream = nullptr; }

 protected:
  // How a wait for data ended, for the log.
  static std::string Ending(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return "closed";
    if (ec == boost::asio::error::connection_reset) return "reset";
    return "ended (" + ec.message() + ")";
  }

  std::shared_ptr<Mode> m_Mode;
  std::shared_ptr<Stream> m_Stream;
};

// An incoming stream read to its end.
class Reader : public Transfer, public std::enable_shared_from_this<Reader> {
 public:
  using Transfer::Transfer;

  void Start() {
    auto ident = m_Stream->GetRemoteIdentity();
    m_From = ident ? Address(ident->GetIdentHash()) : "an unknown destination";
    Read();
  }

 private:
  void Read() {
    // The handler's shared pointer keeps the reader alive while a receive is pending; once no
    // further receive is started, that reference goes.
    auto self = shared_from_this();
    m_Stream->AsyncReceive(
        boost::asio::buffer(m_Buffer), [self](const boost::system::error_code& ec, size_t n) { self->Got(ec, n); },
        kSilenceTimeout);
  }

  void Got(const boost::system::error_code& ec, size_t n) {
    // A stream cut off by the harness stopping gets no line, so a partial transfer is not noted as
    // a received one.
    if (m_Mode->stopping || !m_Stream) return;
    if (!ec) {
      // Hash first: the next receive writes into the same buffer.
      m_Hash.Update(m_Buffer.data(), n);
      Read();
      return;
    }
    // Only a close writes to the received file. A reset or a timeout goes to the log alone, with
    // the byte count reached.
    if (ec == boost::asio::error::operation_aborted) {
      // a close: everything before it was delivered, in order
      const std::string line = m_Hash.Finish();
      m_Mode->received.Write(line);
      LogPrint(eLogInfo, "HarnessStreams: Received ", Trimmed(line), " from ", m_From);
    } else
      LogPrint(eLogInfo, "HarnessStreams: Stream from ", m_From, " ", Ending(ec), " after ", m_Hash.Size(), " bytes");
    m_Stream = nullptr;
  }

  std::vector<uint8_t> m_Buffer = std::vector<uint8_t>(kChunk);
  LineHash m_Hash;
  std::string m_From;
};

// An outgoing stream that carries a byte count and closes.
class Sender : public Transfer, public std::enable_shared_from_this<Sender> {
 public:
  Sender(std::shared_ptr<Mode> mode, std::shared_ptr<Stream> stream, int number, std::string to, uint64_t size,
         uint64_t seed)
      : Transfer(std::move(mode), std::move(stream)),
        m_Name("Stream " + std::to_string(number) + " to " + to),
        m_To(std::move(to)),
        m_Size(size),
        m_Generator(seed) {}

  // Watch comes first so that the wait for the stream's end is in place before any data is handed
  // over.
  void Start() {
    LogPrint(eLogInfo, "HarnessStreams: ", m_Name, " opened");
    Watch();
    Fill();
  }

 private:
  // The peer sends nothing; the wait tells how the stream ends.
  void Watch() {
    auto self = shared_from_this();
    m_Stream->AsyncReceive(
        boost::asio::buffer(m_Discard), [self](const boost::system::error_code& ec, size_t) { self->Watched(ec); },
        kSilenceTimeout);
  }

  void Watched(const boost::system::error_code& ec) {
    if (m_Mode->stopping || !m_Stream) return;
    // Whatever the peer sends is discarded and the wait starts again.
    if (!ec) {
      Watch();
      return;
    }
    LogPrint(eLogInfo, "HarnessStreams: ", m_Name, " ", Ending(ec), " after ", m_Taken, " of ", m_Size, " bytes, MTU ",
             m_Stream->GetFlowState().mtu);
    m_Stream = nullptr;
  }

  // Hands over chunks while less than kQueued is outstanding, m_Handed counting bytes passed to
  // the stream and m_Taken those whose handler has run. That allows 32 chunks of 64 KiB ahead;
  // Taken calls back here to top up. A size of 150000 goes out as 65536, 65536 and 18928 bytes.
  void Fill() {
    while (m_Stream && m_Handed < m_Size && m_Handed - m_Taken < kQueued) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, m_Size - m_Handed));
      // Each 64-bit value fills eight bytes, lowest first. The bound on i + k trims the last one:
      // a length of 10 uses two values, and only two bytes of the second.
      for (size_t i = 0; i < len; i += 8) {
        const uint64_t r = m_Generator();
        for (size_t k = 0; k < 8 && i + k < len; k++) m_Chunk[i + k] = static_cast<uint8_t>(r >> (8 * k));
      }
      m_Hash.Update(m_Chunk.data(), len);
      auto self = shared_from_this();
      m_Stream->AsyncSend(m_Chunk.data(), len,
                          [self, len](const boost::system::error_code& ec, size_t) { self->Taken(ec, len); });
      m_Handed += len;
    }
    // Runs once, when the last chunk has been handed over, though Fill is called again for chunks
    // taken later; m_Closing keeps the hash from being finished twice. A size of 0 skips the loop
    // and comes here at once, noting an empty transfer. The sent line therefore says what was
    // handed to the stream, not what arrived.
    if (m_Stream && m_Handed == m_Size && !m_Closing) {
      m_Closing = true;
      const std::string line = m_Hash.Finish();
      m_Mode->sent.Write(line);
      LogPrint(eLogInfo, "HarnessStreams: Sent ", Trimmed(line), " to ", m_To);
      m_Stream->AsyncClose();
    }
  }

  void Taken(const boost::system::error_code& ec, size_t len) {
    // An error is not logged here; the end of the stream is reported by Watched.
    if (ec || m_Mode->stopping || !m_Stream) return;
    // Logs when the count of whole MiB changes: going from 983040 to 1048576 bytes moves it from 0
    // to 1.
    const uint64_t before = m_Taken / kProgressStep;
    m_Taken += len;
    if (m_Taken / kProgressStep > before) {
      auto tunnel = m_Stream->GetOutboundTunnel();
      LogPrint(eLogInfo, "HarnessStreams: ", m_Name, ": ", m_Taken, " bytes taken, outbound tunnel ",
               tunnel ? std::to_string(tunnel->GetTunnelID()) : std::string("none"));
    }
    Fill();
  }

  // m_Name must stay declared before m_To: members are initialised in this order, and the
  // constructor builds m_Name from the same string that m_To then moves from.
  std::string m_Name, m_To;
  uint64_t m_Size, m_Handed = 0, m_Taken = 0;
  bool m_Closing = false;
  std::mt19937_64 m_Generator;
  std::vector<uint8_t> m_Chunk = std::vector<uint8_t>(kChunk);
  uint8_t m_Discard[1024];
  LineHash m_Hash;
};

// One line of the transfers file.
struct Command {
  i2p::data::IdentHash from, to;
  int port = 0;
  uint64_t size = 0;
};

// Takes the bare 52 characters or the same followed by exactly ".b32.i2p"; any other suffix is
// refused.
bool ParseAddress(const std::string& text, i2p::data::IdentHash& ident) {
  const auto dot = text.find('.');
  const std::string b32 = text.substr(0, dot);
  return b32.size() == 52 && (dot == std::string::npos || text.substr(dot) == ".b32.i2p") &&
         ident.FromBase32(b32) == 32;
}

// A line is "from to port size", and a fifth word makes it invalid. The numbers are read as signed
// so that a negative one can be refused instead of wrapping to a huge value.
bool ParseCommand(const std::string& line, Command& c) {
  std::istringstream in(line);
  std::string from, to, extra;
  long port = -1;
  long long size = -1;
  if (!(in >> from >> to >> port >> size) || (in >> extra)) return false;
  if (!ParseAddress(from, c.from) || !ParseAddress(to, c.to) || port < 0 || port > 65535 || size < 0) return false;
  c.port = static_cast<int>(port);
  c.size = static_cast<uint64_t>(size);
  return true;
}

class Streams {
 public:
  // False means there is nothing to run or the port is bad. Port 0 is accepted, so "no port" is
  // kept as -1, and the check of *end refuses text such as "80x".
  bool Configure() {
    const std::string port = Env("VANTRO_HARNESS_STREAM_PORT");
    m_File = Env("VANTRO_HARNESS_STREAMS");
    if (port.empty() && m_File.empty()) return false;
    if (!port.empty()) {
      char* end = nullptr;
      const long p = std::strtol(port.c_str(), &end, 10);
      if (*end || p < 0 || p > 65535) {
        LogPrint(eLogError, "HarnessStreams: VANTRO_HARNESS_STREAM_PORT=", port, " is not a port");
        return false;
      }
      m_Port = static_cast<int>(p);
    }
    m_Mode->sent.Open(Env("VANTRO_HARNESS_STREAM_SENT"));
    m_Mode->received.Open(Env("VANTRO_HARNESS_STREAM_RECEIVED"));
    return true;
  }

  void Start(const std::vector<HarnessDestination>& destinations) {
    // Set before the thread starts and left alone until Release, so the thread can search it
    // without a lock.
    m_Destinations = destinations;
    if (m_Port >= 0)
      for (const auto& dest : m_Destinations) Accept(dest);
    if (!m_File.empty()) m_Thread = std::thread([this] { Run(); });
  }

  // Sleep tests the flag under this mutex, so setting it there means the wake-up cannot fall
  // between the test and the wait. Transfers keep their streams until Release.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Mode->stopping = true;
    }
    m_Cond.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
  }

  // Call after Stop, which joins the thread that reads m_Destinations. Transfers that have already
  // gone no longer lock and are skipped.
  void Release() {
    for (auto& weak : m_Mode->Take())
      if (auto t = weak.lock()) t->Release();
    m_Destinations.clear();
  }

 private:
  // The endpoint is made on the destination's thread, which reads the table of endpoints.
  void Accept(const HarnessDestination& dest) {
    // The acceptor holds the Mode rather than this object, so it stays valid if it is called after
    // Streams is deleted.
    auto mode = m_Mode;
    const uint16_t port = static_cast<uint16_t>(m_Port);
    dest->Post([dest, mode, port] {
      auto endpoint = dest->GetStreamingDestination(port);
      // An endpoint already on this port is reused and only gets a new acceptor.
      if (!endpoint) endpoint = dest->CreateStreamingDestination(port, false);
      endpoint->SetAcceptor([mode](std::shared_ptr<Stream> stream) {
        if (!stream || mode->stopping) return;
        auto reader = std::make_shared<Reader>(mode, stream);
        mode->Keep(reader);
        reader->Start();
      });
      LogPrint(eLogInfo, "HarnessStreams: ", Address(dest->GetIdentHash()), " accepts streams on port ", port);
    });
  }

  // Sleeps for d; false once stopping.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_Mutex);
    return !m_Cond.wait_for(l, d, [this] { return m_Mode->stopping.load(); });
  }

  // Follows the file by reopening it on each poll and reading from the end of the last whole line.
  // With "ab\nc" in the file the offset becomes 3, and "c" is read again once its line is
  // complete. Lines are opened one after another, but their data then flows at the same time. The
  // number counts every line that is not blank, including malformed ones.
  void Run() {
    std::streamoff offset = 0;
    int number = 0;
    while (Sleep(kPoll)) {
      std::ifstream f(m_File, std::ios::binary);
      if (!f) continue;
      f.seekg(offset);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      size_t begin = 0;
      // only whole lines: the test may be writing the next one
      for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        offset += static_cast<std::streamoff>(end + 1 - begin);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        number++;
        Command c;
        if (!ParseCommand(line, c)) {
          LogPrint(eLogError, "HarnessStreams: Not a transfer: ", line);
          continue;
        }
        if (!StartTransfer(number, line, c)) return;
      }
    }
  }

  HarnessDestination Find(const i2p::data::IdentHash& ident) const {
    for (const auto& dest : m_Destinations)
      if (dest->GetIdentHash() == ident) return dest;
    return nullptr;
  }

  // False means either out of time or stopping; StartTransfer checks the flag to tell which.
  bool WaitReady(const HarnessDestination& dest) {
    const auto deadline = std::chrono::steady_clock::now() + kStreamReadyDeadline;
    while (!dest->IsReady())
      if (std::chrono::steady_clock::now() > deadline || !Sleep(250ms)) return false;
    return true;
  }

  // The stream of one lookup of c.to; empty when the lookup failed or took too long.
  std::shared_ptr<Stream> Open(const HarnessDestination& dest, const Command& c) {
    struct Result {
      std::mutex mutex;
      std::condition_variable cond;
      bool done = false;
      std::shared_ptr<Stream> stream;
    };
    // Shared with the callback, which may still come after this function has given up and must
    // then have somewhere to write.
    auto result = std::make_shared<Result>();
    dest->CreateStream(
        [result](std::shared_ptr<Stream> stream) {
          std::lock_guard<std::mutex> l(result->mutex);
          result->stream = std::move(stream);
          result->done = true;
          result->cond.notify_all();
        },
        c.to, static_cast<uint16_t>(c.port));
    const auto deadline = std::chrono::steady_clock::now() + kLookupDeadline;
    std::unique_lock<std::mutex> l(result->mutex);
    // Waits in short rounds because Stop signals a different condition variable. The done flag is
    // needed since a failed lookup also leaves the stream empty.
    while (!result->done && !m_Mode->stopping && std::chrono::steady_clock::now() < deadline)
      result->cond.wait_for(l, kPoll);
    return result->stream;
  }

  // False once stopping.
  bool StartTransfer(int number, const std::string& line, const Command& c) {
    const std::string to = Address(c.to);
    auto dest = Find(c.from);
    if (!dest) {
      LogPrint(eLogError, "HarnessStreams: No destination ", Address(c.from), " for stream ", number);
      return true;
    }
    if (!WaitReady(dest)) {
      LogPrint(eLogError, "HarnessStreams: Stream ", number, " to ", to, " not opened: ", Address(c.from),
               " is not ready");
      return !m_Mode->stopping;
    }
    std::shared_ptr<Stream> stream;
    // Up to three lookups of at most 60 seconds, with 5 seconds before the second and the third:
    // about 190 seconds at worst.
    for (int attempt = 1; attempt <= kLookupAttempts && !stream; attempt++) {
      if (attempt > 1 && !Sleep(5s)) return false;
      stream = Open(dest, c);
      if (m_Mode->stopping) return false;
    }
    if (!stream) {
      LogPrint(eLogError, "HarnessStreams: Stream ", number, " to ", to, " not opened: no lease set");
      return true;
    }
    // The number is part of the seed so that two identical lines do not simply repeat the same
    // bytes.
    const uint64_t seed = std::hash<std::string>{}(line + "#" + std::to_string(number));
    auto sender = std::make_shared<Sender>(m_Mode, stream, number, to, c.size, seed);
    m_Mode->Keep(sender);
    // The sender starts on the destination's thread, not on this one.
    dest->Post([sender] { sender->Start(); });
    return true;
  }

  std::shared_ptr<Mode> m_Mode = std::make_shared<Mode>();
  int m_Port = -1;
  std::string m_File;
  std::vector<HarnessDestination> m_Destinations;
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
};

Streams* g_Streams = nullptr;

}  // namespace

// The global is set only when something was configured; otherwise it stays null and the two
// functions below do nothing.
void StartStreams(const std::vector<HarnessDestination>& destinations) {
  auto streams = new Streams;
  if (!streams->Configure()) {
    delete streams;
    return;
  }
  streams->Start(destinations);
  g_Streams = streams;
}

// Leaves the object in place, because its destinations and transfers are let go in ReleaseStreams,
// after the caller has stopped the destinations.
void StopStreams() {
  if (g_Streams) g_Streams->Stop();
}

void ReleaseStreams() {
  if (!g_Streams) return;
  g_Streams->Release();
  delete g_Streams;
  g_Streams = nullptr;
}

}  // namespace harness
