/*
 * Runs the client destinations listed in a file and, when addresses are given, looks each of them
 * up from every destination. A line becomes keys, options and a started destination. Lookups use
 * one thread per destination, so a slow destination does not hold up the others, and the streams
 * start last on the same list. Stopping has a fixed order: wake the threads, join them, stop the
 * destinations, and only then drop the streams and the destinations themselves.
 */
#include "tools/HarnessDestinations.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/Mapping.h"
#include "base/PrivateFile.h"
#include "crypto/Signature.h"
#include "data/Blinding.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "tools/HarnessStreams.h"

namespace harness {

namespace {

constexpr int kReadyDeadline = 300;  // seconds a destination may take to be ready

// New keys are made only when the file cannot be opened. A file that opens but does not parse is
// an error and is left as it is, so a destination's address is not silently replaced.
bool LoadOrCreateKeys(const std::string& path, i2p::data::PrivateKeys& keys) {
  std::ifstream f(path, std::ios::binary);
  if (f) {
    std::vector<uint8_t> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (keys.FromBuffer(buf.data(), buf.size())) return true;
    LogPrint(eLogError, "HarnessDestinations: Can't read keys from ", path);
    return false;
  }
  keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                   i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  std::vector<uint8_t> buf(keys.GetFullLen());
  keys.ToBuffer(buf.data(), buf.size());
  std::string error;
  if (i2p::fs::WritePrivateFile(path, buf.data(), buf.size(), error)) return true;
  LogPrint(eLogError, "HarnessDestinations: Can't save keys to ", path, ": ", error);
  return false;
}

// Words are sorted by kind: "public" counts wherever it stands, the first other word is the key
// file, and later words without '=' are ignored. "public a.dat x=1=2" gives a public destination
// with keys in a.dat and x set to "1=2", as the split is at the first '='. Null means the line
// yields no destination.
std::shared_ptr<i2p::client::RunnableClientDestination> StartLine(const std::string& line) {
  std::istringstream in(line);
  std::string word, keyFile;
  bool isPublic = false;
  i2p::util::Mapping params;
  while (in >> word) {
    if (word == "public")
      isPublic = true;
    else if (keyFile.empty())
      keyFile = word;
    else if (auto eq = word.find('='); eq != std::string::npos)
      params.Insert(word.substr(0, eq), word.substr(eq + 1));
  }
  i2p::data::PrivateKeys keys;
  if (keyFile.empty() || !LoadOrCreateKeys(keyFile, keys)) return nullptr;
  auto dest = std::make_shared<i2p::client::RunnableClientDestination>(keys, isPublic, &params);
  dest->Start();
  LogPrint(eLogInfo, "HarnessDestinations: Started ", dest->GetIdentHash().ToBase32(), ".b32.i2p");
  if (dest->IsEncryptedLeaseSet())
    LogPrint(eLogInfo, "HarnessDestinations: B33 ",
             i2p::data::BlindedPublicKey(dest->GetIdentity(), dest->IsPerClientAuth()).ToB33(), ".b32.i2p");
  return dest;
}

class Destinations {
 public:
  void Start(const std::string& file, const std::string& lookups) {
    std::ifstream f(file);
    // A line that fails is dropped and the remaining ones still start.
    for (std::string line; std::getline(f, line);)
      if (line.find_first_not_of(" \t") != std::string::npos)
        if (auto dest = StartLine(line)) m_Destinations.push_back(dest);
    if (!lookups.empty())
      for (const auto& dest : m_Destinations) m_Threads.emplace_back([this, dest, lookups] { LookUp(dest, lookups); });
    StartStreams(m_Destinations);
  }

  // The flag is set under the mutex so that a thread about to wait cannot miss the wake-up. The
  // lookup threads are joined before their destinations stop. ReleaseStreams comes after that,
  // because it clears stream pointers without a lock.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Stopping = true;
    }
    m_Cond.notify_all();
    StopStreams();
    for (auto& t : m_Threads) t.join();
    m_Threads.clear();
    for (auto& dest : m_Destinations) dest->Stop();
    ReleaseStreams();
    m_Destinations.clear();
  }

 private:
  // Waits until dest is ready (false when stopped or out of time).
  bool WaitReady(const std::shared_ptr<i2p::client::RunnableClientDestination>& dest) {
    std::unique_lock<std::mutex> l(m_Mutex);
    // Readiness is polled, 300 * 4 rounds of 250 ms making 300 seconds; only Stop cuts a round
    // short.
    for (int i = 0; i < kReadyDeadline * 4 && !m_Stopping; i++) {
      if (dest->IsReady()) return true;
      m_Cond.wait_for(l, std::chrono::milliseconds(250), [this] { return m_Stopping; });
    }
    return false;
  }

  void LookUp(std::shared_ptr<i2p::client::RunnableClientDestination> dest, const std::string& list) {
    std::string by = dest->GetIdentHash().ToBase32() + ".b32.i2p";
    if (!WaitReady(dest)) {
      LogPrint(eLogError, "HarnessDestinations: ", by, " is not ready for lookups");
      return;
    }
    std::stringstream in(list);
    for (std::string address; std::getline(in, address, ',');) {
      if (address.empty()) continue;
      // Captures copies, since the answer may come after this function has returned.
      auto done = [address, by](std::shared_ptr<i2p::data::LeaseSet> ls) {
        LogPrint(eLogInfo, "HarnessDestinations: ", address, ls ? " found by " : " not found by ", by);
      };
      // The part before the first dot decides the kind. A 32-byte hash is 256 bits, which at 5
      // bits a character takes 52 characters; other lengths are tried as a blinded key. Text that
      // fails its own check falls through to the error below.
      std::string text = address.substr(0, address.find('.'));
      LogPrint(eLogInfo, "HarnessDestinations: Looking up ", address, " from ", by);
      if (text.size() == 52) {
        i2p::data::IdentHash ident;
        if (ident.FromBase32(text) == 32) {
          dest->RequestDestination(ident, done);
          continue;
        }
      } else {
        auto key = std::make_shared<i2p::data::BlindedPublicKey>(text);
        if (key->IsValid()) {
          dest->RequestDestinationWithEncryptedLeaseSet(key, done);
          continue;
        }
      }
      LogPrint(eLogError, "HarnessDestinations: Not an address: ", address);
    }
  }

  std::vector<std::shared_ptr<i2p::client::RunnableClientDestination> > m_Destinations;
  std::vector<std::thread> m_Threads;
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_Stopping = false;
};

Destinations* g_Destinations = nullptr;

}  // namespace

void StartDestinations() {
  const char* file = std::getenv("VANTRO_HARNESS_DESTINATIONS");
  if (!file || !*file) return;
  const char* lookups = std::getenv("VANTRO_HARNESS_DEST_LOOKUP");
  g_Destinations = new Destinations;
  g_Destinations->Start(file, lookups ? lookups : "");
}

// Does nothing when no destinations were started, or when called a second time.
void StopDestinations() {
  if (!g_Destinations) return;
  g_Destinations->Stop();
  delete g_Destinations;
  g_Destinations = nullptr;
}

}  // namespace harness
