/*
 * Renders the stored lease sets as an HTML list, or as a single line when there are none.
 * ShowLeasesSets hands WriteLeaseSets the count, the floodfill flag and a walk over the database;
 * the walk calls back for each record it finds, which is parsed again into a copy before it is
 * written. The callbacks hold the stream and the running entry number by reference, so the walk
 * has to finish its calls before it returns.
 */
#include "console/LeaseSetsPage.h"

#include <cstdio>
#include <ctime>
#include <functional>

#include "console/TunnelLine.h"
#include "data/LeaseSet2.h"
#include "i18n/I18N.h"
#include "netdb/NetDb.h"
#include "router/RouterContext.h"

namespace i2p {
namespace http {

namespace {

// A copy of the stored record: type 1 with its signature checked, the
// others read without one (the database checked it when it took the record).
std::unique_ptr<i2p::data::LeaseSet> CopyOf(const i2p::data::LeaseSet& stored, uint8_t storeType) {
  if (storeType == i2p::data::NETDB_STORE_TYPE_LEASESET)
    return std::make_unique<i2p::data::LeaseSet>(stored.GetBuffer(), stored.GetBufferLen(), true);
  // The object starts out with only its type; Update fills it from the stored bytes, so that has
  // to happen before the copy is read.
  auto copy = std::make_unique<i2p::data::LeaseSet2>(storeType);
  copy->Update(stored.GetBuffer(), stored.GetBufferLen(), nullptr, false);
  return copy;
}

}  // namespace

// The remainder of the division by 1000 becomes the fraction: 5250 ms is 5 seconds and .250. tm
// counts months from 0 and years from 1900, hence the two corrections. localtime_r fills the
// caller's struct instead of a shared one.
std::string ConvertTime(uint64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%02d/%02d/%d %02d:%02d:%02d.%03lld", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(ms % 1000));
  return text;
}

void WriteLeaseSetEntry(std::ostream& s, const i2p::data::IdentHash& key, const i2p::data::LeaseSet& stored,
                        int& counter) {
  const uint8_t storeType = stored.GetStoreType();
  auto copy = CopyOf(stored, storeType);
  s << "<div class=\"leaseset listitem" << (copy->IsExpired() ? " expired" : "") << "\">\r\n";
  // An invalid copy gets this mark, and its type and expiry are still written below.
  if (!copy->IsValid()) s << "<div class=\"invalid\">!! " << tr("Invalid") << " !! </div>\r\n";
  // The number ties the label to its checkbox, so it has to differ for each entry on a page.
  s << "<div class=\"slide\"><label for=\"slide" << counter << "\">" << key.ToBase32() << "</label>\r\n"
    << "<input type=\"checkbox\" id=\"slide" << counter << "\" />\r\n";
  counter++;
  s << "<div class=\"slidecontent\">\r\n<b>" << tr("Store type") << ":</b> " << static_cast<int>(storeType)
    << "<br>\r\n<b>" << tr("Expires") << ":</b> " << ConvertTime(copy->GetExpirationTime()) << "<br>\r\n";
  // For the other store types the entry ends with the expiry.
  if (storeType == i2p::data::NETDB_STORE_TYPE_LEASESET ||
      storeType == i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2) {
    const auto leases = copy->GetNonExpiredLeases(true);
    s << "<b>" << tr("Non Expired Leases") << ": " << leases.size() << "</b><br>\r\n";
    for (const auto& lease : leases)
      s << "<b>" << tr("Gateway") << ":</b> " << lease->tunnelGateway.ToBase64() << "<br>\r\n<b>" << tr("TunnelID")
        << ":</b> " << lease->tunnelID << "<br>\r\n<b>" << tr("EndDate") << ":</b> " << ConvertTime(lease->endDate)
        << "<br>\r\n";
  }
  s << "</div>\r\n</div>\r\n</div>\r\n";
}

void WriteLeaseSets(std::ostream& s, size_t count, bool floodfill,
                    const std::function<void(const std::function<void(const i2p::data::IdentHash&,
                                                                      const i2p::data::LeaseSet&)>&)>& visit) {
  // count just picks between the line and the list. It is read before the walk begins, so the list
  // can hold more or fewer entries.
  if (count == 0) {
    s << "<b>" << tr("LeaseSets") << ":</b> ";
    if (floodfill)
      s << "0<br>\r\n";
    else
      s << tr("floodfill mode is disabled") << ".<br>\r\n";
    return;
  }
  ShowHeading(s, "LeaseSets");
  s << "<div class=\"list\">\r\n";
  int counter = 1;
  visit([&](const i2p::data::IdentHash& key, const i2p::data::LeaseSet& stored) {
    WriteLeaseSetEntry(s, key, stored, counter);
  });
  s << "</div>\r\n<br>\r\n";
}

void ShowLeasesSets(std::ostream& s) {
  WriteLeaseSets(s, i2p::data::netdb.GetNumLeaseSets(), i2p::context.IsFloodfill(), [](const auto& entry) {
    // under the database's mutex: the entry reads only its own copy
    i2p::data::netdb.VisitLeaseSets([&entry](const i2p::data::IdentHash key, std::shared_ptr<i2p::data::LeaseSet> ls) {
      if (ls) entry(key, *ls);
    });
  });
}

}  // namespace http
}  // namespace i2p
