#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCommon.h"
#include "client/SubscriptionResponse.h"

namespace {

using i2p::client::SubscriptionResponse;
using i2p::client::SubscriptionResponseReader;

// The bytes as a stream hands them over, in pieces whose sizes the first
// byte picks (1 to 16 bytes, over and over); then the stream's end.
bool ReadInPieces(std::string_view bytes, uint8_t sizes, SubscriptionResponse& out,
                  boost::system::error_code& error) {
  SubscriptionResponseReader reader;
  size_t pos = 0, step = 0;
  while (pos < bytes.size() && !reader.IsDone()) {
    size_t n = std::min<size_t>(bytes.size() - pos, 1 + ((sizes >> (step++ % 2 * 4)) & 0x0F));
    if (!reader.Put(bytes.data() + pos, n, error)) return false;
    pos += n;
  }
  if (!reader.IsDone() && !reader.End(error)) return false;
  out = reader.Take();
  return true;
}

}  // namespace

// The first byte cuts the rest into pieces; the rest is the answer to a
// subscription's request as the stream delivers it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::system::error_code wholeError, piecesError;
  auto whole = i2p::client::ParseSubscriptionResponse(bytes, wholeError);
  SubscriptionResponse pieces;
  bool piecesOk = ReadInPieces(bytes, data[0], pieces, piecesError);

  // However the stream cuts it, a response reads the same. Which error
  // refuses a broken header may differ: the parser checks a field as soon
  // as it has it when the header came whole, else once the header has ended.
  FUZZ_CHECK(whole.has_value() == piecesOk);
  FUZZ_CHECK(whole.has_value() != static_cast<bool>(wholeError));
  FUZZ_CHECK(piecesOk != static_cast<bool>(piecesError));
  if (!whole) return 0;
  FUZZ_CHECK(whole->status == pieces.status && whole->body == pieces.body);
  FUZZ_CHECK(whole->etag == pieces.etag && whole->lastModified == pieces.lastModified &&
             whole->encoding == pieces.encoding);
  FUZZ_CHECK(whole->status >= 0 && whole->status <= 999);  // three digits
  FUZZ_CHECK(whole->body.size() <= bytes.size());

  std::string text = whole->body;
  if (i2p::client::DecodeSubscriptionBody(text, whole->encoding))
    FUZZ_CHECK(text.size() <= i2p::client::MAX_SUBSCRIPTION_SIZE);
  else
    FUZZ_CHECK(text == whole->body);  // a body that does not gunzip is left as it came
  return 0;
}
