// The SAM, I2P tunnel and lease-set pages from their facts, and the time
// text of the lease-set page.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleTestHelpers.h"
#include "base/Base.h"
#include "console/LeaseSetsPage.h"
#include "console/ServicePages.h"
#include "base/Timestamp.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "data/PrivateKeys.h"

namespace {

using consoletest::Has;

// Resets the options before each test. The pages here are written from facts passed in directly,
// so no running SAM bridge, tunnel or database is needed.
class ServicePages : public ::testing::Test {
 protected:
  void SetUp() override { consoletest::SetOptions(); }
};

TEST_F(ServicePages, SAMSessionIdsAreEscapedAndLinkedByTheirBase64) {
  // Holds all five characters with a special meaning in HTML, plus spaces and an equals sign, so
  // both the visible text and the link are put to the test.
  const std::string id = "sub<img src=x onerror=alert(1)>'\"&";
  std::stringstream s;
  i2p::http::WriteSAMSessions(s, true, {{id, "nick<b>"}});
  const std::string page = s.str();
  // The link must carry the base64 of the raw id bytes, not of the escaped text, or decoding it
  // would give a different id.
  const std::string link =
      i2p::data::ByteStreamToBase64(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  EXPECT_TRUE(Has(page, "?page=sam_session&sam_id=" + link + "\">nick&lt;b&gt; (sub&lt;img src=x "
                        "onerror=alert(1)&gt;&#039;&quot;&amp;)</a>"))
      << page;
  EXPECT_FALSE(Has(page, "<img")) << page;
  // and the link's value reads back to the id
  EXPECT_EQ(i2p::http::DecodeSAMId(link).value_or(""), id);
}

TEST_F(ServicePages, SAMPagesWithoutBridgeOrSessions) {
  std::stringstream off, none;
  i2p::http::WriteSAMSessions(off, false, {});
  EXPECT_TRUE(Has(off.str(), "SAM disabled")) << off.str();
  i2p::http::WriteSAMSessions(none, true, {});
  EXPECT_EQ(none.str(), "<b>SAM sessions:</b> no sessions currently running.<br>\r\n");
  // Text that is not base64 and empty text both yield no id, so a caller has to handle the empty
  // optional.
  EXPECT_FALSE(i2p::http::DecodeSAMId("====").has_value());
  EXPECT_FALSE(i2p::http::DecodeSAMId("").has_value());
}

TEST_F(ServicePages, SAMSessionSocketRolesWithEndpoints) {
  i2p::http::SAMSessionFacts facts;
  // 52 characters is the length of a 32-byte hash in base32: 256 bits at 5 per character, rounded
  // up.
  facts.base32 = std::string(52, 'k');
  // The first number is the socket's role. Roles 1 to 4 have a word, and the values beyond them
  // fall to "unknown". An endpoint is put in square brackets, so an IPv6 one ends up with two
  // pairs, and an empty endpoint leaves the brackets out.
  facts.sockets = {{1, "127.0.0.1:4000"}, {2, "[::1]:5"}, {3, ""}, {4, ""}, {5, ""}, {0, ""}, {9, ""}};
  std::stringstream s;
  i2p::http::WriteSAMSession(s, facts);
  const std::string page = s.str();
  EXPECT_TRUE(Has(page, "?page=local_destination&b32=" + facts.base32 + "\">" + facts.base32 + ".b32.i2p</a>"))
      << page;
  for (const std::string& entry :
       {"session [127.0.0.1:4000]", "stream [[::1]:5]", ">acceptor<", ">forward<", ">unknown<"})
    EXPECT_TRUE(Has(page, entry)) << entry << "\n" << page;
  EXPECT_FALSE(Has(page, "terminated")) << page;
}

TEST_F(ServicePages, I2PTunnelsListsProxiesUnderClientTunnels) {
  i2p::http::I2PTunnelsFacts facts;
  facts.httpProxy = i2p::http::ServiceEntry{"HTTP Proxy", std::string(52, 'h'), ""};
  facts.socksProxy = i2p::http::ServiceEntry{"SOCKS Proxy", std::string(52, 's'), ""};
  // The third field is appended directly after the .b32.i2p name, so it has to bring its own
  // colon.
  facts.serverTunnels = {{"site", std::string(52, 'w'), ":8080"}};
  facts.serverForwards = {{"udp-in", std::string(52, 'u'), ""}};
  std::stringstream s;
  i2p::http::WriteI2PTunnels(s, facts);
  const std::string page = s.str();
  // No client tunnel is set, yet the page must open with that heading, because the proxies are
  // listed under it.
  EXPECT_EQ(page.find("<b>Client Tunnels:</b>"), 0u) << page;
  EXPECT_TRUE(Has(page, ">HTTP Proxy</a> &#8656; " + std::string(52, 'h') + ".b32.i2p</div>")) << page;
  EXPECT_TRUE(Has(page, ">SOCKS Proxy</a> &#8656; ")) << page;
  EXPECT_TRUE(Has(page, "<br>\r\n<b>Server Tunnels:</b><br>\r\n")) << page;
  EXPECT_TRUE(Has(page, ">site</a> &#8658; " + std::string(52, 'w') + ".b32.i2p:8080</div>")) << page;
  EXPECT_TRUE(Has(page, "<b>Server Forwards:</b>")) << page;
  // Sections without entries lose their heading as well. With no facts at all, as below, nothing
  // is written.
  EXPECT_FALSE(Has(page, "Client Forwards")) << page;
  std::stringstream empty;
  i2p::http::WriteI2PTunnels(empty, {});
  EXPECT_EQ(empty.str(), "");
}

TEST_F(ServicePages, ConvertTimeInUTC) {
  // The value is copied at once because setenv may invalidate the pointer that getenv returned.
  // Afterwards the pointer only tells whether the variable was set.
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  // ConvertTime depends on the process's time zone, so the expected texts hold only with the zone
  // fixed. tzset makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // The argument is in milliseconds: 1700000000123 splits into 1700000000 seconds and 123 for the
  // fraction. The fraction is padded to three digits, so 5 reads .005.
  EXPECT_EQ(i2p::http::ConvertTime(1700000000123ull), "14/11/2023 22:13:20.123");
  EXPECT_EQ(i2p::http::ConvertTime(5), "01/01/1970 00:00:00.005");
  // An unset variable and an empty one are different, so the variable is removed again if it was
  // not there before.
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(ServicePages, LeaseSetsWithoutAny) {
  auto none = [](const auto&) {};
  std::stringstream floodfill, plain;
  // With a count of zero the flag decides between a plain 0 and the notice about floodfill mode.
  // The next test passes false with two records and still gets its entries, so the notice does not
  // replace an existing list.
  i2p::http::WriteLeaseSets(floodfill, 0, true, none);
  i2p::http::WriteLeaseSets(plain, 0, false, none);
  EXPECT_EQ(floodfill.str(), "<b>LeaseSets:</b> 0<br>\r\n");
  EXPECT_EQ(plain.str(), "<b>LeaseSets:</b> floodfill mode is disabled.<br>\r\n");
}

// A type-1 record with one lease, signed or left with a zero signature.
std::shared_ptr<i2p::data::LeaseSet> TypeOneRecord(bool sign, i2p::data::IdentHash& key) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                      i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
  key = keys.GetPublic()->GetIdentHash();
  uint8_t encryption[256] = {};
  i2p::data::InboundTunnelInfo info;
  info.gateway.Fill(7);
  // Above 2147483647, the largest signed 32-bit value, so printing the id as a signed number would
  // show up as a negative one.
  info.tunnelID = 4000000000u;
  // The lease has to start now, otherwise the page would not count it among the non-expired
  // leases.
  info.creationTime = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  i2p::data::LocalLeaseSet local(keys.GetPublic(), encryption, std::vector<i2p::data::InboundTunnelInfo>{info});
  // The signature sits in the record's own buffer, so the signed range is the whole length minus
  // the signature's, and the result is written into the place kept for it.
  if (sign) keys.Sign(local.GetBuffer(), local.GetBufferLen() - local.GetSignatureLen(), local.GetSignature());
  // the stored record as the database would keep it: its bytes
  return std::make_shared<i2p::data::LeaseSet>(local.GetBuffer(), local.GetBufferLen());
}

TEST_F(ServicePages, LeaseSetEntriesNumberedWithLeasesOfTypeOne) {
  i2p::data::IdentHash signedKey, unsignedKey;
  auto good = TypeOneRecord(true, signedKey);
  auto bad = TypeOneRecord(false, unsignedKey);
  std::stringstream s;
  // WriteLeaseSets takes a function that feeds it records: it passes in a callback, to be called
  // once per record. The slide numbers follow the order of these calls, so the signed record is
  // slide1.
  i2p::http::WriteLeaseSets(s, 2, false, [&](const auto& entry) {
    entry(signedKey, *good);
    entry(unsignedKey, *bad);
  });
  const std::string page = s.str();
  EXPECT_TRUE(Has(page, "<label for=\"slide1\">" + signedKey.ToBase32() + "</label>\r\n<input type=\"checkbox\" "
                        "id=\"slide1\" />"))
      << page;
  EXPECT_TRUE(Has(page, "<label for=\"slide2\">" + unsignedKey.ToBase32() + "</label>")) << page;
  // The search text stops before the closing quote, so extra class names would still match.
  // Starting one character past the first hit finds the second entry.
  const size_t second = page.find("<div class=\"leaseset", page.find("<div class=\"leaseset") + 1);
  // Must stop the test, because substr with npos as its start would throw below.
  ASSERT_NE(second, std::string::npos) << page;
  const std::string first = page.substr(0, second);
  EXPECT_FALSE(Has(first, "Invalid")) << first;
  EXPECT_TRUE(Has(first, "<b>Store type:</b> 1<br>")) << first;
  EXPECT_TRUE(Has(first, "<b>Non Expired Leases: 1</b><br>")) << first;
  i2p::data::IdentHash gateway;
  // The same fill value as in TypeOneRecord, so this rebuilds the gateway hash that the lease was
  // given.
  gateway.Fill(7);
  EXPECT_TRUE(Has(first, "<b>Gateway:</b> " + gateway.ToBase64() + "<br>")) << first;
  EXPECT_TRUE(Has(first, "<b>TunnelID:</b> 4000000000<br>")) << first;
  // the copy of an unsigned record is checked and marked, and still shows its type
  const std::string rest = page.substr(second);
  EXPECT_TRUE(Has(rest, "<div class=\"invalid\">!! Invalid !! </div>")) << rest;
  EXPECT_TRUE(Has(rest, "<b>Store type:</b> 1<br>")) << rest;
}

}  // namespace
