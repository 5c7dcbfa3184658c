/*
 * Turns local destinations into HTML in two stages, copying and then formatting. The Show
 * functions look up the destination or the I2CP server; the Gather functions post a copying task
 * to the owning thread and block on a future until it answers or the deadline passes; the Write
 * functions then format the copied facts on the calling thread. A missing destination or a late
 * answer becomes an error line in the page, except in the list of I2CP sessions, which is then
 * left out.
 */
#include "console/DestinationPages.h"

#include <future>

#include "base/Config.h"
#include "base/Log.h"
#include "client/AddressBook.h"
#include "client/ClientContext.h"
#include "console/ConsoleRequest.h"
#include "console/PageFrame.h"
#include "console/TunnelLine.h"
#include "data/Blinding.h"
#include "destination/Stream.h"
#include "data/LeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/ElGamalAESSession.h"
#include "protocols/i2cp/I2CPServer.h"
#include "protocols/i2cp/I2CPSession.h"
#include "tunnel/TunnelPool.h"
#include "i18n/I18N.h"

namespace i2p {
namespace http {

namespace {

std::string B32Of(const i2p::data::IdentHash& hash) { return i2p::client::GetB32Address(hash); }

void WriteAddresses(std::ostream& s, const DestinationFacts& facts) {
  s << "<b>Base32:</b><br>\r\n<textarea readonly cols=\"80\" rows=\"1\">" << facts.base32
    << "</textarea><br>\r\n<br>\r\n";
  s << "<b>Base64:</b><br>\r\n<textarea readonly cols=\"80\" rows=\"8\">" << facts.base64
    << "</textarea><br>\r\n<br>\r\n";
  if (facts.encrypted) {
    s << "<div class=\"slide\"><label for=\"slide-b33\"><b>" << tr("Encrypted B33 address")
      << ":</b></label>\r\n<input type=\"checkbox\" id=\"slide-b33\" />\r\n<div class=\"slidecontent\">\r\n"
      << facts.b33 << ".b32.i2p<br>\r\n</div>\r\n</div>\r\n";
  }
}

void WriteRegistrationForm(std::ostream& s, const DestinationFacts& facts, uint32_t token) {
  // Any one of these drops the form. The I2CP page passes token 0, so it never offers the form,
  // whatever the destination.
  if (!facts.isPublic || token == 0 || facts.encrypted) return;
  // A GET form replaces the query of its action with its own fields, so the command, token and
  // address must travel as hidden inputs. Submitting sends cmd, token, b32 and name, in that
  // order.
  s << "<div class=\"slide\"><label for=\"slide-regaddr\"><b>" << tr("Address registration line")
    << "</b></label>\r\n<input type=\"checkbox\" id=\"slide-regaddr\" />\r\n<div class=\"slidecontent\">\r\n"
    << "<form method=\"get\" action=\"" << Webroot() << "\">\r\n"
    << "  <input type=\"hidden\" name=\"cmd\" value=\"get_reg_string\">\r\n"
    << "  <input type=\"hidden\" name=\"token\" value=\"" << token << "\">\r\n"
    << "  <input type=\"hidden\" name=\"b32\" value=\"" << facts.base32 << "\">\r\n"
    << "  <b>" << tr("Domain") << ":</b>\r\n"
    << "  <input type=\"text\" maxlength=\"67\" name=\"name\" placeholder=\"domain.i2p\" required>\r\n"
    << "  <button type=\"submit\">" << tr("Generate") << "</button>\r\n</form>\r\n<small>"
    << tr("<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering "
          "subdomains please use norvad-tools.")
    << "</small>\r\n</div>\r\n</div>\r\n<br>\r\n";
}

void WriteLeaseSets(std::ostream& s, const DestinationFacts& facts, uint32_t token) {
  if (facts.leaseSets.empty()) {
    s << "<b>" << tr("LeaseSets") << ":</b> <i>0</i><br>\r\n<br>\r\n";
    return;
  }
  s << "<div class=\"slide\"><label for=\"slide-lease\"><b>" << tr("LeaseSets") << ":</b> <i>"
    << facts.leaseSets.size() << "</i></label>\r\n<input type=\"checkbox\" id=\"slide-lease\" />\r\n"
    << "<div class=\"slidecontent\">\r\n<table><thead><th>" << tr("Address") << "</th><th style=\"width:5px;\">&nbsp;</th><th>"
    << tr("Type") << "</th><th>" << tr("EncType") << "</th></thead><tbody class=\"tableitem\">\r\n";
  for (const auto& ls : facts.leaseSets) {
    // The link names the destination as well as the lease set, because each destination keeps its
    // own table and the key alone would not say which entry to expire.
    s << "<tr><td>" << ls.key << "</td><td><a class=\"button\" href=\"" << Webroot() << "?cmd=expirelease&b32="
      << facts.base32 << "&lease=" << ls.key << "&token=" << token << "\" title=\"" << tr("Expire LeaseSet")
      << "\"> &#10008; </a></td><td>" << ls.storeType << "</td><td>";
    if (ls.encryptionType < 0)
      s << "n/a";
    else
      s << ls.encryptionType;
    s << "</td></tr>\r\n";
  }
  s << "</tbody></table>\r\n</div>\r\n</div>\r\n<br>\r\n";
}

void WriteTunnelLists(std::ostream& s, const DestinationFacts& facts) {
  // No pool means no headings at all, whereas a pool without tunnels still gets both headings over
  // empty lists.
  if (!facts.hasPool) return;
  ShowHeading(s, "Inbound tunnels");
  s << "<div class=\"list\">\r\n";
  for (const auto& tunnel : facts.inbound) ShowInboundTunnelLine(s, *tunnel, false);
  s << "</div><br>\r\n";
  ShowHeading(s, "Outbound tunnels");
  s << "<div class=\"list\">\r\n";
  for (const auto& tunnel : facts.outbound) ShowOutboundTunnelLine(s, *tunnel, false);
  s << "</div><br>\r\n";
}

void WriteTags(std::ostream& s, const DestinationFacts& facts) {
  s << "<b>" << tr("Tags") << "</b><br>\r\n" << tr("Incoming") << ": <i>" << facts.incomingTags << "</i><br>\r\n";
  if (facts.outgoingSessions.empty()) {
    s << tr("Outgoing") << ": <i>0</i><br>\r\n";
  } else {
    // Shows tags, not sessions: two sessions holding 3 and 5 tags give 8 here, and the table below
    // splits the sum by destination. The ECIES part further down shows the number of sessions
    // instead.
    uint32_t total = 0;
    for (const auto& session : facts.outgoingSessions) total += session.second;
    s << "<div class=\"slide\"><label for=\"slide-tags\">" << tr("Outgoing") << ": <i>" << total
      << "</i></label>\r\n<input type=\"checkbox\" id=\"slide-tags\" />\r\n<div class=\"slidecontent\">\r\n"
      << "<table><thead><th>" << tr("Destination") << "</th><th>" << tr("Amount")
      << "</th></thead><tbody class=\"tableitem\">\r\n";
    for (const auto& session : facts.outgoingSessions)
      s << "<tr><td>" << session.first << "</td><td>" << session.second << "</td></tr>\r\n";
    s << "</tbody></table>\r\n</div>\r\n</div>\r\n";
  }
  s << "<br>\r\n";
  // Zero ECIES tags leaves out the whole block, so eciesSessions is looked at only past this line.
  if (facts.eciesIncomingTags == 0) return;
  s << "<b>ECIESx25519</b><br>\r\n" << tr("Incoming Tags") << ": <i>" << facts.eciesIncomingTags << "</i><br>\r\n";
  if (facts.eciesSessions.empty()) {
    s << tr("Tags sessions") << ": <i>0</i><br>\r\n";
  } else {
    s << "<div class=\"slide\"><label for=\"slide-ecies-sessions\">" << tr("Tags sessions") << ": <i>"
      << facts.eciesSessions.size()
      << "</i></label>\r\n<input type=\"checkbox\" id=\"slide-ecies-sessions\" />\r\n<div class=\"slidecontent\">\r\n"
      << "<table><thead><th>" << tr("Destination") << "</th><th>" << tr("Status")
      << "</th></thead><tbody class=\"tableitem\">\r\n";
    for (const auto& session : facts.eciesSessions)
      s << "<tr><td>" << session.first << "</td><td>" << session.second << "</td></tr>\r\n";
    s << "</tbody></table>\r\n</div>\r\n</div>\r\n";
  }
  s << "<br>\r\n";
}

// Runs on the destination's thread: the garlic maps and the streams' queues
// are changed there without a lock.
void ReadGarlic(const i2p::client::LeaseSetDestination& destination, DestinationFacts& facts) {
  facts.incomingTags = destination.GetNumIncomingTags();
  for (const auto& [key, session] : destination.GetSessions())
    facts.outgoingSessions.emplace_back(B32Of(key), static_cast<uint32_t>(session->GetNumOutgoingTags()));
  facts.eciesIncomingTags = destination.GetNumIncomingECIESx25519Tags();
  for (const auto& entry : destination.GetECIESx25519Sessions())
    facts.eciesSessions.emplace_back(B32Of(entry.second->GetDestination()),
                                     static_cast<int>(entry.second->GetState()));
}

// Copies a stream's figures by value, so WriteStreams never touches a live stream whose queues may
// be changing. Like ReadGarlic, it must run on the destination's thread.
StreamFacts ReadStream(const i2p::stream::Stream& stream) {
  StreamFacts f;
  f.recvStreamID = stream.GetRecvStreamID();
  if (auto remote = stream.GetRemoteIdentity()) f.remote = B32Of(remote->GetIdentHash());
  f.sent = stream.GetNumSentBytes();
  f.received = stream.GetNumReceivedBytes();
  f.sendQueue = stream.GetSendQueueSize();
  f.receiveQueue = stream.GetReceiveQueueSize();
  f.sendBuffer = stream.GetSendBufferSize();
  f.rtt = stream.GetRTT();
  f.window = stream.GetWindowSize();
  f.status = static_cast<int>(stream.GetStatus());
  return f;
}

}  // namespace

void WriteLeaseSetDestination(std::ostream& s, const DestinationFacts& facts, uint32_t token) {
  WriteAddresses(s, facts);
  WriteRegistrationForm(s, facts, token);
  WriteLeaseSets(s, facts, token);
  WriteTunnelLists(s, facts);
  s << "<br>\r\n";
  WriteTags(s, facts);
}

void WriteStreams(std::ostream& s, const DestinationFacts& facts, uint32_t token) {
  s << "<table>\r\n<caption>" << tr("Streams") << "</caption>\r\n<thead>\r\n<tr>"
    << "<th style=\"width:25px;\">StreamID</th><th style=\"width:5px;\">&nbsp;</th>"
    << "<th class=\"streamdest\">Destination</th><th>Sent</th><th>Received</th><th>Out</th><th>In</th>"
    << "<th>Buf</th><th>RTT</th><th>Window</th><th>Status</th></tr>\r\n</thead>\r\n<tbody class=\"tableitem\">\r\n";
  for (const auto& stream : facts.streams) {
    s << "<tr><td>" << stream.recvStreamID << "</td>";
    if (stream.recvStreamID) {
      s << "<td><a class=\"button\" href=\"" << Webroot() << "?cmd=closestream&b32=" << facts.base32
        << "&streamID=" << stream.recvStreamID << "&token=" << token << "\" title=\"" << tr("Close stream")
        << "\"> &#10008; </a></td>";
    } else {
      s << "<td> !! FIXME !! </td>";
    }
    // The cell shows the first 12 characters and the title attribute keeps the whole address.
    // substr(0, 12) returns a shorter string whole instead of throwing, since position 0 is valid
    // in any string.
    if (stream.remote.empty())
      s << "<td class=\"streamdest\" title=\"unknown\">unknown</td>";
    else
      s << "<td class=\"streamdest\" title=\"" << stream.remote << "\">" << stream.remote.substr(0, 12)
        << "&hellip;.b32.i2p</td>";
    s << "<td>" << stream.sent << "</td><td>" << stream.received << "</td><td>" << stream.sendQueue << "</td><td>"
      << stream.receiveQueue << "</td><td>" << stream.sendBuffer << "</td><td>" << stream.rtt << "</td><td>"
      << stream.window << "</td><td>" << stream.status << "</td></tr>\r\n";
  }
  s << "</tbody>\r\n</table>\r\n<br>\r\n";
}

void WriteLocalDestinations(std::ostream& s, const std::vector<std::string>& destinations,
                            const std::optional<std::vector<I2CPEntry>>& i2cp) {
  ShowHeading(s, "Local Destinations");
  s << "<div class=\"list\">\r\n";
  for (const auto& base32 : destinations)
    s << "<div class=\"listitem\"><a href=\"" << Webroot() << "?page=local_destination&b32=" << base32 << "\">"
      << base32 << ".b32.i2p</a></div>\r\n";
  s << "</div>\r\n<br>\r\n";
  // Three cases look alike here: no I2CP server, a server thread that missed the deadline, and a
  // server without sessions. None gets a heading.
  if (!i2cp || i2cp->empty()) return;
  s << "<br>\r\n<b>I2CP " << tr("Local Destinations") << ":</b><br>\r\n<div class=\"list\">\r\n";
  for (const auto& entry : *i2cp)
    if (entry.hasDestination)
      s << "<div class=\"listitem\"><a href=\"" << Webroot() << "?page=i2cp_local_destination&i2cp_id=" << entry.id
        << "\">[ " << EscapeHTML(entry.nickname) << " ]</a> &#8660; " << entry.address << "</div>\r\n";
  s << "</div>\r\n<br>\r\n";
}

// Fields that do not apply keep their defaults: b33 stays empty, hasPool false and streams empty.
// The writers test these rather than asking the destination again.
DestinationFacts ReadDestination(const i2p::client::LeaseSetDestination& destination, bool withStreams) {
  DestinationFacts facts;
  auto identity = destination.GetIdentity();
  facts.base32 = identity->GetIdentHash().ToBase32();
  facts.base64 = identity->ToBase64();
  facts.encrypted = destination.IsEncryptedLeaseSet();
  facts.isPublic = destination.IsPublic();
  // The blinded key is computed only for an encrypted lease set, the same flag under which
  // WriteAddresses prints b33. The two conditions must stay in step, or the page would print an
  // empty address.
  if (facts.encrypted)
    facts.b33 = i2p::data::BlindedPublicKey(identity, destination.IsPerClientAuth()).ToB33();
  for (const auto& [key, leaseSet] : destination.GetLeaseSets()) {
    RemoteLeaseSetFacts ls;
    ls.key = key.ToBase32();
    ls.storeType = leaseSet->GetStoreType();
    ls.encryptionType = leaseSet->IsIncompatibleCrypto() ? -1 : leaseSet->GetEncryptionType();
    facts.leaseSets.push_back(std::move(ls));
  }
  if (auto pool = destination.GetClientTunnelPool()) {
    facts.hasPool = true;
    // Shared pointers are copied, not figures: a tunnel the pool drops before the page is written
    // stays alive for its line.
    for (const auto& tunnel : pool->GetInboundTunnels()) facts.inbound.push_back(tunnel);
    for (const auto& tunnel : pool->GetOutboundTunnels()) facts.outbound.push_back(tunnel);
  }
  ReadGarlic(destination, facts);
  // The streams are reached through ClientDestination. For another kind of lease set destination
  // the cast gives null, and streams stays empty even when asked for.
  auto client = dynamic_cast<const i2p::client::ClientDestination*>(&destination);
  if (withStreams && client)
    for (const auto& stream : client->GetAllStreams())
      if (stream) facts.streams.push_back(ReadStream(*stream));
  return facts;
}

// Blocks the calling thread until the copy is ready or the deadline passes. On the destination's
// own thread it would wait for a task queued behind the wait itself, so code already there uses
// ReadDestination.
std::optional<DestinationFacts> GatherDestination(std::shared_ptr<const i2p::client::LeaseSetDestination> destination,
                                                  bool withStreams, std::chrono::milliseconds deadline) {
  // the promise outlives a page that gave up waiting
  auto done = std::make_shared<std::promise<DestinationFacts>>();
  auto copy = done->get_future();
  // The task captures destination by value and so keeps it alive until it has run, even when the
  // page is long gone. done is held here as well: a task dropped without running ends in the
  // timeout below, not in a broken-promise exception from get().
  destination->Post([destination, done, withStreams]() { done->set_value(ReadDestination(*destination, withStreams)); });
  // A late task still sets its value, into a shared state nobody reads. Unlike a future from
  // std::async, one from a promise does not block when destroyed, so giving up returns at once.
  if (copy.wait_for(deadline) != std::future_status::ready) {
    LogPrint(eLogError, "HTTPServer: Destination ", destination->GetIdentHash().ToBase32(),
             " did not copy its tables in time");
    return std::nullopt;
  }
  return copy.get();
}

std::shared_ptr<i2p::client::ClientDestination> FindByBase32(const std::string& b32) {
  i2p::data::IdentHash hash;
  // The value must fill the whole 32-byte hash. That takes 52 characters, 52 * 5 = 260 bits for
  // the 256 needed; 51 give only 255, and the result is null.
  if (hash.FromBase32(b32) != 32) return nullptr;
  return i2p::client::context.FindLocalDestination(hash);
}

// The cast does the modulo: 65537 becomes 1 and -1 becomes 65535, so an id out of range can still
// name a session.
uint16_t ParseI2CPId(const std::string& value) { return static_cast<uint16_t>(ParseInt32(value)); }

const i2p::client::I2CPServer* FindI2CPServer() {
  return dynamic_cast<const i2p::client::I2CPServer*>(i2p::client::context.GetI2CPServer());
}

std::optional<std::vector<I2CPEntry>> GatherI2CPSessions(const i2p::client::I2CPServer& server,
                                                         std::chrono::milliseconds deadline) {
  auto sessions = server.GetSessions();  // the table copied under its lock
  // An empty list, unlike nullopt, is a real answer; with nothing to copy there is no need to wait
  // for the server's thread.
  if (sessions.empty()) return std::vector<I2CPEntry>{};
  auto done = std::make_shared<std::promise<std::vector<I2CPEntry>>>();
  auto copy = done->get_future();
  auto thread = server.GetServerThread();
  // Without a thread the right side of && is not evaluated, so nothing is posted and posted is
  // false. done is copied into the task because get() still depends on it here, while the table is
  // moved, as this function does not use it again.
  const bool posted = thread && thread->Post([done, sessions = std::move(sessions)]() {
    std::vector<I2CPEntry> entries;
    for (const auto& [id, session] : sessions) {
      I2CPEntry entry;
      entry.id = id;
      auto destination = session->GetDestination();
      entry.hasDestination = destination != nullptr;
      if (destination) {
        entry.nickname = destination->GetNickname();
        entry.address = B32Of(destination->GetIdentHash());
      }
      entries.push_back(std::move(entry));
    }
    done->set_value(std::move(entries));
  });
  // posted is tested first, so a task that was not queued fails at once instead of costing the
  // whole deadline.
  if (!posted || copy.wait_for(deadline) != std::future_status::ready) {
    LogPrint(eLogError, "HTTPServer: I2CP server did not copy its sessions in time");
    return std::nullopt;
  }
  return copy.get();
}

void WriteI2CPLocalDestination(std::ostream& s, const i2p::client::I2CPServer* server, const std::string& id) {
  if (!server) {
    ShowError(s, tr("I2CP is not enabled"));
    return;
  }
  s << "<b>I2CP " << tr("Local Destination") << ":</b><br>\r\n<br>\r\n";
  const uint16_t sessionID = ParseI2CPId(id);  // a value that is no number abandons the request
  // The iterator below points into this copy, so the copy must be a named local: calling find on
  // the returned temporary would leave the iterator dangling.
  auto sessions = server->GetSessions();
  auto it = sessions.find(sessionID);
  // An unknown id and a session that has no destination both end as a null destination and share
  // one message.
  auto destination = it != sessions.end() ? it->second->GetDestination() : nullptr;
  if (!destination) {
    ShowError(s, tr("I2CP session not found"));
    return;
  }
  auto facts = GatherDestination(destination, false);
  if (!facts) {
    ShowError(s, tr("Destination is not responding"));
    return;
  }
  WriteLeaseSetDestination(s, *facts, 0);
}

void ShowI2CPLocalDestination(std::ostream& s, const std::string& id) {
  WriteI2CPLocalDestination(s, FindI2CPServer(), id);
}

void ShowLocalDestinations(std::ostream& s) {
  std::vector<std::string> destinations;
  for (const auto& entry : i2p::client::context.GetDestinations()) destinations.push_back(entry.first.ToBase32());
  std::optional<std::vector<I2CPEntry>> i2cp;
  // This wait comes before any output of the page and can hold the caller for the full deadline.
  if (auto server = FindI2CPServer()) i2cp = GatherI2CPSessions(*server);
  WriteLocalDestinations(s, destinations, i2cp);
}

void ShowLocalDestination(std::ostream& s, const std::string& b32, uint32_t token) {
  s << "<b>" << tr("Local Destination") << ":</b><br>\r\n<br>\r\n";
  auto destination = FindByBase32(b32);
  if (!destination) {
    ShowError(s, tr("Such destination is not found"));
    return;
  }
  auto facts = GatherDestination(destination, true);
  if (!facts) {
    ShowError(s, tr("Destination is not responding"));
    return;
  }
  WriteLeaseSetDestination(s, *facts, token);
  WriteStreams(s, *facts, token);
}

}  // namespace http
}  // namespace i2p
