/*
 * Writes and reads three kinds of payload block, each with a type byte and a 16-bit size that
 * leaves out those 3 bytes. The writers check the room and return 0 on failure, so a caller can
 * add the result to its offset and let the next block overwrite whatever was begun. The readers
 * take only the body, without the block header. The endpoint encoding stands apart from the
 * Address block so that it can be used without a block header.
 */
#include "transport/ssu2/SSU2AddressBlocks.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "transport/ssu2/SSU2Header.h"

namespace i2p {
namespace transport {

namespace {

constexpr uint8_t SSU2_DATETIME_BLOCK_TYPE = 0;
constexpr uint8_t SSU2_ROUTERINFO_BLOCK_TYPE = 2;
constexpr uint8_t SSU2_ADDRESS_BLOCK_TYPE = 13;
constexpr size_t SSU2_ROUTERINFO_BLOCK_HEADER = 5;  // with flags and fragment info
constexpr uint8_t SSU2_ROUTERINFO_ONE_FRAGMENT = 0x01;
constexpr int SSU2_ROUTERINFO_COMPRESSION_LEVEL = 9;

}  // namespace

size_t CreateDateTimeBlock(uint8_t* buf, size_t room) {
  if (room < SSU2_DATETIME_BLOCK_SIZE) return 0;
  buf[0] = SSU2_DATETIME_BLOCK_TYPE;
  htobe16buf(buf + 1, 4);
  htobe32buf(buf + 3, static_cast<uint32_t>((i2p::util::GetMillisecondsSinceEpoch() + 500) / 1000));
  return SSU2_DATETIME_BLOCK_SIZE;
}

size_t CreateEndpoint(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep) {
  // Room for the smaller IPv4 form is enough to write the port; IPv6 is checked again below, so a
  // return of 0 can leave the port bytes written.
  if (room < 6) return 0;
  htobe16buf(buf, ep.port());
  const auto& address = ep.address();
  if (address.is_v4()) {
    std::memcpy(buf + 2, address.to_v4().to_bytes().data(), 4);
    return 6;
  }
  if (address.is_v6()) {
    if (room < 18) return 0;
    std::memcpy(buf + 2, address.to_v6().to_bytes().data(), 16);
    return 18;
  }
  LogPrint(eLogWarning, "SSU2: Wrong address type ", address.to_string());
  return 0;
}

// The length alone picks the family: 2 port bytes with 4 address bytes make 6, with 16 they make
// 18. ep changes only on success, so a caller keeps its earlier value otherwise.
bool ExtractEndpoint(const uint8_t* buf, size_t len, boost::asio::ip::udp::endpoint& ep) {
  if (len < 2) return false;
  const uint16_t port = bufbe16toh(buf);
  if (len == 6) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), buf + 2, 4);
    ep = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(bytes), port);
    return true;
  }
  if (len == 18) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), buf + 2, 16);
    ep = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes), port);
    return true;
  }
  LogPrint(eLogWarning, "SSU2: Address size ", len, " is not supported");
  return false;
}

size_t CreateAddressBlock(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep) {
  // The smallest block is 9 bytes, 3 of header and 6 of IPv4 endpoint. The test also keeps the
  // subtraction below from wrapping.
  if (room <= 8) return 0;
  buf[0] = SSU2_ADDRESS_BLOCK_TYPE;
  const size_t size = CreateEndpoint(buf + SSU2_BLOCK_HEADER_SIZE, room - SSU2_BLOCK_HEADER_SIZE, ep);
  if (!size) return 0;
  htobe16buf(buf + 1, static_cast<uint16_t>(size));
  return size + SSU2_BLOCK_HEADER_SIZE;
}

size_t CreateRouterInfoBlock(uint8_t* buf, size_t room,
                             const std::shared_ptr<const i2p::data::RouterInfo::Buffer>& record) {
  if (!record || room <= 4) return 0;
  const size_t recordLen = record->GetBufferLen();
  uint8_t* data = buf + SSU2_ROUTERINFO_BLOCK_HEADER;
  size_t size;
  // The comparison is strict, so a record that would fill the room exactly is compressed: with
  // room 1000, 994 bytes go in as they are and 995 do not.
  if (recordLen + SSU2_ROUTERINFO_BLOCK_HEADER < room) {
    std::memcpy(data, record->data(), recordLen);
    size = recordLen;
    buf[3] = 0;
  } else {
    i2p::data::GzipDeflator deflator;
    deflator.SetCompressionLevel(SSU2_ROUTERINFO_COMPRESSION_LEVEL);
    // The room of at least 5 checked at the top keeps this difference from wrapping; at exactly 5
    // it is 0.
    size = deflator.Deflate(record->data(), recordLen, data, room - SSU2_ROUTERINFO_BLOCK_HEADER);
    if (!size) return 0;  // it does not fit
    buf[3] = SSU2_ROUTERINFO_FLAG_GZIP;
  }
  buf[0] = SSU2_ROUTERINFO_BLOCK_TYPE;
  // The flags and fragment info bytes belong to the body, hence the + 2: a 600-byte record gives a
  // size field of 602 and a block of 605 bytes.
  htobe16buf(buf + 1, static_cast<uint16_t>(size + 2));
  buf[4] = SSU2_ROUTERINFO_ONE_FRAGMENT;
  return size + SSU2_ROUTERINFO_BLOCK_HEADER;
}

size_t CreateRouterInfoBlock(uint8_t* buf, size_t room, const std::shared_ptr<const i2p::data::RouterInfo>& record) {
  // The null test has to come before the buffer is asked for; a record without a buffer is caught
  // by the other overload.
  if (!record || room <= 4) return 0;
  return CreateRouterInfoBlock(buf, room,
                               std::shared_ptr<const i2p::data::RouterInfo::Buffer>(record->GetSharedBuffer()));
}

std::shared_ptr<i2p::data::RouterInfo> ExtractRouterInfo(const uint8_t* buf, size_t len) {
  if (len <= 1) return nullptr;
  // buf[0] here is the byte that CreateRouterInfoBlock writes at buf[3], because the block header
  // has been taken off.
  if (buf[0] & SSU2_ROUTERINFO_FLAG_GZIP) {
    // one byte more than the limit tells a record that is too big
    uint8_t record[SSU2_MAX_EXTRACTED_ROUTERINFO_SIZE + 1];
    i2p::data::GzipInflator inflator;
    const size_t size = inflator.Inflate(buf + 2, len - 2, record, sizeof(record));
    // Output of 3073 bytes means the record passed the limit, while exactly 3072 is still
    // accepted.
    if (!size || size > SSU2_MAX_EXTRACTED_ROUTERINFO_SIZE) {
      LogPrint(eLogInfo, "SSU2: RouterInfo decompression failed ", size);
      return nullptr;
    }
    return std::make_shared<i2p::data::RouterInfo>(record, size);
  }
  // The limit applies to the record without its two leading bytes, so a body of 3074 bytes passes
  // and one of 3075 does not.
  if (len > SSU2_MAX_EXTRACTED_ROUTERINFO_SIZE + 2) {
    LogPrint(eLogInfo, "SSU2: RouterInfo is too long ", len);
    return nullptr;
  }
  return std::make_shared<i2p::data::RouterInfo>(buf + 2, len - 2);
}

}  // namespace transport
}  // namespace i2p
