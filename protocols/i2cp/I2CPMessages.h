#ifndef PROTOCOLS_I2CP_I2CP_MESSAGES_H
#define PROTOCOLS_I2CP_I2CP_MESSAGES_H

// The I2CP message types, the status codes the router answers with, and
// the fixed layouts of the replies. The handlers that read what the
// application sends are operations of I2CPSession (I2CPHandlers.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace i2p {
namespace client {

// received
constexpr uint8_t I2CP_CREATE_SESSION_MESSAGE = 1;
constexpr uint8_t I2CP_RECONFIGURE_SESSION_MESSAGE = 2;
constexpr uint8_t I2CP_DESTROY_SESSION_MESSAGE = 3;
constexpr uint8_t I2CP_CREATE_LEASESET_MESSAGE = 4;
constexpr uint8_t I2CP_SEND_MESSAGE_MESSAGE = 5;
constexpr uint8_t I2CP_GET_BANDWIDTH_LIMITS_MESSAGE = 8;
constexpr uint8_t I2CP_GET_DATE_MESSAGE = 32;
constexpr uint8_t I2CP_DEST_LOOKUP_MESSAGE = 34;
constexpr uint8_t I2CP_SEND_MESSAGE_EXPIRES_MESSAGE = 36;
constexpr uint8_t I2CP_HOST_LOOKUP_MESSAGE = 38;
constexpr uint8_t I2CP_CREATE_LEASESET2_MESSAGE = 41;
// sent
constexpr uint8_t I2CP_SESSION_STATUS_MESSAGE = 20;
constexpr uint8_t I2CP_MESSAGE_STATUS_MESSAGE = 22;
constexpr uint8_t I2CP_SET_BANDWIDTH_LIMITS_MESSAGE = 23;
constexpr uint8_t I2CP_MESSAGE_PAYLOAD_MESSAGE = 31;
constexpr uint8_t I2CP_SET_DATE_MESSAGE = 33;
constexpr uint8_t I2CP_DEST_REPLY_MESSAGE = 35;
constexpr uint8_t I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE = 37;
constexpr uint8_t I2CP_HOST_REPLY_MESSAGE = 39;

constexpr uint16_t I2CP_NO_SESSION_ID = 0xFFFF;
constexpr char I2CP_PARAM_MESSAGE_RELIABILITY[] = "i2cp.messageReliability";

enum I2CPSessionStatus : uint8_t {
  eI2CPSessionStatusDestroyed = 0,
  eI2CPSessionStatusCreated = 1,
  eI2CPSessionStatusUpdated = 2,
  eI2CPSessionStatusInvalid = 3,
  eI2CPSessionStatusRefused = 4
};

enum I2CPMessageStatus : uint8_t {
  eI2CPMessageStatusAccepted = 1,
  eI2CPMessageStatusGuaranteedSuccess = 4,
  eI2CPMessageStatusGuaranteedFailure = 5,
  eI2CPMessageStatusNoLocalTunnels = 16,
  eI2CPMessageStatusNoLeaseSet = 21
};

// Fixed parts of the messages.
constexpr size_t I2CP_SESSION_STATUS_SIZE = 3;
constexpr size_t I2CP_MESSAGE_STATUS_SIZE = 15;
constexpr size_t I2CP_BANDWIDTH_LIMITS_SIZE = 64;
constexpr size_t I2CP_SET_DATE_SIZE = 15;
constexpr size_t I2CP_SET_DATE_VERSION_LEN = 6;
// session id, message id, payload size
constexpr size_t I2CP_MESSAGE_PAYLOAD_HEADER_SIZE = 10;
// session id, request id, result
constexpr size_t I2CP_HOST_REPLY_HEADER_SIZE = 7;
constexpr size_t I2CP_DEST_LOOKUP_SIZE = 32;
// session id, request id, time-out, request type
constexpr size_t I2CP_HOST_LOOKUP_HEADER_SIZE = 11;
// session id, signing private key (unused), ElGamal private key
constexpr size_t I2CP_CREATE_LEASESET_KEYS_SIZE = 278;
constexpr size_t I2CP_SEND_MESSAGE_EXPIRES_TRAILER = 8;  // flags and expiration
// Where the routing-session key lies in a remote's identity: the last 32
// bytes of its signing-key field.
constexpr size_t I2CP_ROUTING_SESSION_KEY_OFFSET = 352;

std::array<uint8_t, I2CP_SESSION_STATUS_SIZE> MakeSessionStatus(uint16_t sessionID, I2CPSessionStatus status);
std::array<uint8_t, I2CP_MESSAGE_STATUS_SIZE> MakeMessageStatus(uint16_t sessionID, uint32_t messageID,
                                                                I2CPMessageStatus status, uint32_t nonce);
std::array<uint8_t, I2CP_BANDWIDTH_LIMITS_SIZE> MakeBandwidthLimits(uint32_t inbound, uint32_t outbound);
// The version text is cut to 6 characters.
std::vector<uint8_t> MakeSetDate(uint64_t milliseconds, std::string_view version);
// identity: the found identity's bytes, null when not found.
std::vector<uint8_t> MakeHostReply(uint16_t sessionID, uint32_t requestID, const uint8_t* identity, size_t identityLen);
std::array<uint8_t, I2CP_MESSAGE_PAYLOAD_HEADER_SIZE> MakeMessagePayloadHeader(uint16_t sessionID, uint32_t messageID,
                                                                              uint32_t payloadLen);

// A new session id: random draws until one is neither 0xFFFF nor taken.
uint16_t DrawI2CPSessionID(const std::function<uint16_t()>& random, const std::function<bool(uint16_t)>& taken);

}  // namespace client
}  // namespace i2p

#endif
