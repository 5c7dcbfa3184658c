/*
 * Opens, accepts, pings and deletes streams by passing the work to the destination's streaming
 * endpoints. An outgoing stream needs the remote's lease set: one at hand is used directly,
 * otherwise a lookup is requested and its completion creates the stream. The forms that return a
 * stream for a hash or blinded key block on the callback forms, so they must be called from a
 * thread other than the destination's own. The default endpoint is kept apart from the endpoints
 * by port, and calls that cover both go through the default first.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/Log.h"
#include "data/Blinding.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"
#include "destination/StreamingWaits.h"

namespace i2p {
namespace client {

namespace {

// A pending lookup is kept by the destination it runs for, so its completion
// holds the destination weakly: held strongly, a destination stopped with a
// lookup out would keep itself for ever. Its end completes the lookup empty.
RequestComplete StreamOnLookup(std::weak_ptr<ClientDestination> weak, StreamRequestComplete complete, uint16_t port) {
  // Completes in each case, with null when the destination is gone, the lookup found nothing or
  // the remote's crypto does not match ours. A blocked caller depends on that answer.
  return [weak, complete, port](std::shared_ptr<data::LeaseSet> ls) {
    auto self = weak.lock();
    if (self && ls && !ls->IsIncompatibleCrypto())
      complete(self->CreateStream(ls, port));
    else
      complete(nullptr);
  };
}

RequestComplete PingOnLookup(std::weak_ptr<ClientDestination> weak) {
  return [weak](std::shared_ptr<data::LeaseSet> ls) {
    auto self = weak.lock();
    // The endpoint is fetched when the lookup ends, not when it is requested, since the
    // destination may have been stopped in between and then has none.
    auto endpoint = self ? self->GetStreamingDestination() : nullptr;
    if (ls && endpoint) endpoint->SendPing(ls);
  };
}

}  // namespace

// Returns null before Start and after Stop, when there is no default endpoint, and for a null
// lease set.
std::shared_ptr<stream::Stream> ClientDestination::CreateStream(std::shared_ptr<const data::LeaseSet> remote,
                                                                uint16_t port) {
  if (!m_StreamingDestination || !remote) return nullptr;
  return m_StreamingDestination->CreateNewOutgoingStream(std::move(remote), port);
}

void ClientDestination::CreateStream(StreamRequestComplete streamRequestComplete, const data::IdentHash& dest,
                                     uint16_t port) {
  if (!streamRequestComplete) {
    LogPrint(eLogError, "Destination: Request callback is not specified in CreateStream");
    return;
  }
  // This strong pointer lasts for the call; StreamOnLookup takes it as a weak one.
  auto self = std::static_pointer_cast<ClientDestination>(shared_from_this());
  if (auto leaseSet = FindLeaseSet(dest)) {
    auto stream = leaseSet->IsIncompatibleCrypto() ? nullptr : CreateStream(leaseSet, port);
    // The answer goes through Post even when the lease set is at hand, so the callback arrives by
    // way of the service in both cases. Incompatible crypto is answered with null.
    Post([streamRequestComplete, stream]() { streamRequestComplete(stream); });
    return;
  }
  RequestDestination(dest, StreamOnLookup(self, streamRequestComplete, port));
}

// A blinded key gets no check for a lease set at hand here; the request is made each time.
void ClientDestination::CreateStream(StreamRequestComplete streamRequestComplete,
                                     std::shared_ptr<const data::BlindedPublicKey> dest, uint16_t port) {
  if (!streamRequestComplete) {
    LogPrint(eLogError, "Destination: Request callback is not specified in CreateStream");
    return;
  }
  auto self = std::static_pointer_cast<ClientDestination>(shared_from_this());
  RequestDestinationWithEncryptedLeaseSet(std::move(dest), StreamOnLookup(self, streamRequestComplete, port));
}

// A lookup that never completes (dropped as stale) must not hold the caller
// for ever: the wait ends after STREAM_REQUEST_TIMEOUT with empty. It is one
// of the streaming waits in seconds, which tests shorten.
std::shared_ptr<stream::Stream> ClientDestination::WaitForStream(
    const std::function<void(StreamRequestComplete)>& request) {
  // The completion runs on this same thread, so waiting here would block the very work being
  // waited for until the timeout.
  if (GetService().get_executor().running_in_this_thread()) {
    LogPrint(eLogError, "Destination: Synchronous CreateStream called on the destination's own thread");
    return nullptr;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<stream::Stream> stream;
    bool done = false;
  };
  // Shared by the waiter and the callback, because an answer can come after the timeout. It then
  // writes to state the callback still keeps alive, not to a stack frame that is gone.
  auto wait = std::make_shared<Wait>();
  // The request is made before the mutex is taken below. A completion that ran inside the request
  // would otherwise lock the same mutex twice on one thread.
  request([wait](std::shared_ptr<stream::Stream> stream) {
    std::lock_guard<std::mutex> l(wait->mutex);
    wait->stream = std::move(stream);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(wait->mutex);
  // The predicate covers an answer that came before the wait began, whose notification nobody
  // heard, as well as spurious wakeups.
  if (!wait->cv.wait_for(l, stream::StreamingWait(STREAM_REQUEST_TIMEOUT), [&] { return wait->done; })) {
    LogPrint(eLogWarning, "Destination: CreateStream got no answer in ", STREAM_REQUEST_TIMEOUT, " seconds");
    return nullptr;
  }
  // Null here means the request was answered without a stream. Callers see the same null for a
  // timeout.
  return wait->stream;
}

// Passing the callback first selects the asynchronous overload, so this does not call itself.
// Capturing this is enough, as the request runs before WaitForStream returns.
std::shared_ptr<stream::Stream> ClientDestination::CreateStream(const data::IdentHash& dest, uint16_t port) {
  return WaitForStream([this, dest, port](StreamRequestComplete complete) { CreateStream(complete, dest, port); });
}

std::shared_ptr<stream::Stream> ClientDestination::CreateStream(std::shared_ptr<const data::BlindedPublicKey> dest,
                                                                uint16_t port) {
  return WaitForStream([this, dest, port](StreamRequestComplete complete) { CreateStream(complete, dest, port); });
}

// A lease set at hand is used at once; otherwise the ping goes out when the lookup ends, and is
// dropped if that finds nothing.
void ClientDestination::SendPing(const data::IdentHash& to) {
  if (!m_StreamingDestination) return;
  if (auto leaseSet = FindLeaseSet(to)) {
    m_StreamingDestination->SendPing(leaseSet);
    return;
  }
  RequestDestination(to, PingOnLookup(std::static_pointer_cast<ClientDestination>(shared_from_this())));
}

// Does not look at the endpoint first; PingOnLookup checks for one when the lookup completes.
void ClientDestination::SendPing(std::shared_ptr<const data::BlindedPublicKey> to) {
  RequestDestinationWithEncryptedLeaseSet(std::move(to),
                                          PingOnLookup(std::static_pointer_cast<ClientDestination>(shared_from_this())));
}

// Reaches the default endpoint alone, and has no effect while there is none. Endpoints by port
// take their acceptors themselves.
void ClientDestination::AcceptStreams(const StreamAcceptor& acceptor) {
  if (m_StreamingDestination) m_StreamingDestination->SetAcceptor(acceptor);
}

void ClientDestination::StopAcceptingStreams() {
  if (m_StreamingDestination) m_StreamingDestination->ResetAcceptor();
}

bool ClientDestination::IsAcceptingStreams() const {
  return m_StreamingDestination && m_StreamingDestination->IsAcceptorSet();
}

void ClientDestination::AcceptOnce(const StreamAcceptor& acceptor) {
  if (m_StreamingDestination) m_StreamingDestination->AcceptOnce(acceptor);
}

// Registers the new endpoint without starting it; the destination's Start covers those registered
// by port before it. Port 0 replaces the default endpoint.
std::shared_ptr<stream::StreamingDestination> ClientDestination::CreateStreamingDestination(uint16_t port, bool gzip) {
  auto dest = std::make_shared<stream::StreamingDestination>(
      std::static_pointer_cast<ClientDestination>(shared_from_this()), port, gzip);
  // The endpoint replaced ends its streams: they hold it, and it them, so
  // dropped as it is they would live on for ever.
  if (auto replaced = GetStreamingDestination(port)) {
    replaced->Stop();
    // Payloads for the same port would otherwise still go to the stopped endpoint. With the cache
    // empty, the next payload looks its port up again.
    if (m_LastStreamingDestination == replaced) m_LastStreamingDestination = nullptr;
  }
  SetStreamingDestination(port, dest);
  return dest;
}

// The list holds shared pointers, so the streams in it stay valid for the caller even if an
// endpoint deletes them meanwhile.
std::vector<std::shared_ptr<stream::Stream> > ClientDestination::GetAllStreams() const {
  std::vector<std::shared_ptr<stream::Stream> > streams;
  auto collect = [&streams](const std::shared_ptr<stream::StreamingDestination>& endpoint) {
    if (!endpoint) return;
    for (auto& [id, stream] : endpoint->GetStreams()) streams.push_back(stream);
  };
  collect(m_StreamingDestination);
  for (const auto& [port, endpoint] : m_StreamingDestinationsByPorts) collect(endpoint);
  return streams;
}

// Stops at the first endpoint that reports a deletion, so one call removes a stream from one
// endpoint at most.
bool ClientDestination::DeleteStream(uint32_t recvStreamID) {
  if (m_StreamingDestination && m_StreamingDestination->DeleteStream(recvStreamID)) return true;
  for (auto& [port, endpoint] : m_StreamingDestinationsByPorts)
    if (endpoint->DeleteStream(recvStreamID)) return true;
  return false;
}

}  // namespace client
}  // namespace i2p
