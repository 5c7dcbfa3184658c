#ifndef CLIENT_SUBSCRIPTION_RESPONSE_H
#define CLIENT_SUBSCRIPTION_RESPONSE_H

// The answer to a subscription's request as it comes off the stream: its
// status line, the header fields the subscription uses and its body, and
// the body's hosts text once its encoding is undone. No I/O and no logging:
// the download feeds what it reads, and the fuzzer drives it the same way.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace i2p {
namespace client {

constexpr size_t MAX_SUBSCRIPTION_SIZE = 32 * 1024 * 1024;  // bytes of a body, and of it gunzipped

struct SubscriptionResponse {
  int status = 0;
  std::string etag, lastModified, encoding;  // the header fields; empty when absent
  std::string body;                          // as sent, without the chunk framing
};

// Reads one response a piece at a time: a body of at most
// MAX_SUBSCRIPTION_SIZE bytes framed by its length, by chunks or by the end
// of the stream. Bytes after a complete response are not looked at.
class SubscriptionResponseReader {
 public:
  SubscriptionResponseReader();
  ~SubscriptionResponseReader();
  SubscriptionResponseReader(const SubscriptionResponseReader&) = delete;
  SubscriptionResponseReader& operator=(const SubscriptionResponseReader&) = delete;

  // The next bytes received; false, with the error, when they break the response.
  bool Put(const char* data, size_t len, boost::system::error_code& error);
  // The stream has ended: completes a body that runs to the end, or fails a
  // response cut short (end_of_stream when nothing came at all).
  bool End(boost::system::error_code& error);
  bool IsDone() const;
  // The response, once done.
  SubscriptionResponse Take();

 private:
  struct Parser;
  std::unique_ptr<Parser> m_Parser;
  std::string m_Pending;  // received, not yet taken by the parser
};

// A whole exchange as received, the stream ending after it: the response,
// or nothing with the error that refused it.
std::optional<SubscriptionResponse> ParseSubscriptionResponse(std::string_view received,
                                                              boost::system::error_code& error);

// The hosts text of a body sent with this Content-Encoding: "gzip" and
// "x-i2p-gzip" are gunzipped, to at most MAX_SUBSCRIPTION_SIZE bytes; any
// other is taken as it is. False when the body does not gunzip.
bool DecodeSubscriptionBody(std::string& body, const std::string& encoding);

}  // namespace client
}  // namespace i2p

#endif
