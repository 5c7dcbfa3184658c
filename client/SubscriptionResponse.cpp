#include "client/SubscriptionResponse.h"

#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/Gzip.h"

namespace i2p {
namespace client {

namespace http = boost::beast::http;

struct SubscriptionResponseReader::Parser {
  Parser() {
    // The header alone comes back from a put, and Put goes on with the body.
    // Parsed eagerly, body bytes that come with the header make this Boost
    // release drop its refusal of an announced length over the limit, and
    // then reserve that whole length for the body.
    parser.eager(false);
    parser.body_limit(MAX_SUBSCRIPTION_SIZE);
  }
  http::response_parser<http::string_body> parser;
};

SubscriptionResponseReader::SubscriptionResponseReader() : m_Parser(std::make_unique<Parser>()) {}

SubscriptionResponseReader::~SubscriptionResponseReader() = default;

bool SubscriptionResponseReader::Put(const char* data, size_t len, boost::system::error_code& error) {
  error = {};
  auto& parser = m_Parser->parser;
  m_Pending.append(data, len);
  size_t used = 0;
  while (used < m_Pending.size() && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(m_Pending.data() + used, m_Pending.size() - used), error);
    used += n;
    if (error == http::error::need_more) {
      // what is left is kept until the rest of its line or chunk comes
      error = {};
      break;
    }
    if (error) return false;
    if (!n) break;
  }
  m_Pending.erase(0, used);
  return true;
}

bool SubscriptionResponseReader::End(boost::system::error_code& error) {
  error = {};
  auto& parser = m_Parser->parser;
  if (parser.is_done()) return true;
  if (!parser.got_some()) {
    error = http::error::end_of_stream;
    return false;
  }
  parser.put_eof(error);
  return !error;
}

bool SubscriptionResponseReader::IsDone() const { return m_Parser->parser.is_done(); }

SubscriptionResponse SubscriptionResponseReader::Take() {
  auto message = m_Parser->parser.release();
  SubscriptionResponse r;
  r.status = static_cast<int>(message.result_int());
  r.etag = std::string(message[http::field::etag]);
  r.lastModified = std::string(message[http::field::last_modified]);
  r.encoding = std::string(message[http::field::content_encoding]);
  r.body = std::move(message.body());
  return r;
}

std::optional<SubscriptionResponse> ParseSubscriptionResponse(std::string_view received,
                                                              boost::system::error_code& error) {
  SubscriptionResponseReader reader;
  if (!reader.Put(received.data(), received.size(), error)) return std::nullopt;
  if (!reader.IsDone() && !reader.End(error)) return std::nullopt;
  return reader.Take();
}

bool DecodeSubscriptionBody(std::string& body, const std::string& encoding) {
  if (encoding != "gzip" && encoding != "x-i2p-gzip") return true;
  // Pages of the buffer that inflating does not reach are never touched.
  auto out = std::make_unique_for_overwrite<uint8_t[]>(MAX_SUBSCRIPTION_SIZE + 1);
  i2p::data::GzipInflator inflator;
  size_t len = inflator.Inflate(reinterpret_cast<const uint8_t*>(body.data()), body.size(), out.get(),
                                MAX_SUBSCRIPTION_SIZE + 1);
  // 0: a broken or cut member, or one that does not end within the limit
  if (!len || len > MAX_SUBSCRIPTION_SIZE) return false;
  body.assign(reinterpret_cast<const char*>(out.get()), len);
  return true;
}

}  // namespace client
}  // namespace i2p
