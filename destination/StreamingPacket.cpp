/*
 * Outgoing data is copied into buffers that report their outcome to the sender once, through a
 * handler, and a queue cuts them into packet-sized pieces. A buffer destroyed with its handler
 * still set reports success with its full length; a cancelled one reports an abort and how far it
 * got.
 */
#include "destination/StreamingPacket.h"

#include <boost/asio/error.hpp>

#include <cstring>

namespace i2p {
namespace stream {

SendBuffer::SendBuffer(const uint8_t* b, size_t l, SendHandler h)
    : buf(new uint8_t[l]), len(l), handler(std::move(h)) {
  if (l) memcpy(buf.get(), b, l);
}

SendBuffer::SendBuffer(const std::vector<std::pair<const uint8_t*, size_t> >& bufs, size_t l, SendHandler h)
    : buf(new uint8_t[l]), len(l), handler(std::move(h)) {
  size_t copied = 0;
  for (const auto& [data, size] : bufs) {
    size_t n = std::min(size, l - copied);
    if (n) memcpy(buf.get() + copied, data, n);
    copied += n;
    if (copied == l) break;
  }
}

SendBuffer::SendBuffer(size_t l) : buf(new uint8_t[l]), len(l) {}

SendBuffer::~SendBuffer() {
  if (handler) handler(boost::system::error_code(), len);
}

void SendBuffer::Cancel() {
  if (!handler) return;
  // The handler is cleared before it is called, so the destructor cannot report a second time.
  auto h = std::move(handler);
  handler = nullptr;
  h(boost::asio::error::make_error_code(boost::asio::error::operation_aborted), offset);
}

void SendBufferQueue::Add(std::shared_ptr<SendBuffer>&& buf) {
  if (!buf) return;
  m_Size += buf->len;
  m_Buffers.push_back(std::move(buf));
}

size_t SendBufferQueue::Get(uint8_t* buf, size_t len) {
  if (!m_Size) return 0;
  // A buffer taken whole reports to its sender as it goes, which may ask
  // for the size at once: it goes only once the size is right.
  std::list<std::shared_ptr<SendBuffer> > taken;
  size_t offset = 0;
  while (!m_Buffers.empty() && offset < len) {
    auto& next = m_Buffers.front();
    size_t rem = next->GetRemainingSize();
    if (offset + rem <= len) {
      memcpy(buf + offset, next->GetRemaningBuffer(), rem);
      offset += rem;
      taken.splice(taken.end(), m_Buffers, m_Buffers.begin());
    } else {
      // Only part of this buffer fits, so it stays in front with its offset advanced. With 300 and
      // 500 bytes queued, a request for 600 takes the first whole and 300 of the second, leaving
      // 200.
      rem = len - offset;
      memcpy(buf + offset, next->GetRemaningBuffer(), rem);
      next->offset += rem;
      offset = len;
    }
  }
  m_Size -= offset;
  return offset;
}

void SendBufferQueue::CleanUp() {
  // The queue is already empty when handlers run, so one that adds data or asks for the size sees
  // a consistent state.
  auto buffers = std::move(m_Buffers);
  m_Buffers.clear();
  m_Size = 0;
  for (auto& it : buffers) it->Cancel();
}

}  // namespace stream
}  // namespace i2p
