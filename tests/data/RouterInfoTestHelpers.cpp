/*
 * Gives tests a second reading of router info records: a plain byte walk over the written form,
 * and a Python script whose output is set against a parsed RouterInfo. Files go to ReadWithPython,
 * which returns one tree per file in the same order, and each tree goes to CompareWithPy with the
 * RouterInfo parsed from the same bytes. Trouble comes back as values, namely a false, a skipped
 * flag, an error text or a list of differences, so the calling test decides whether to skip or
 * fail.
 */
#include "RouterInfoTestHelpers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "base/Base.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"

namespace ritest {

using i2p::data::RouterInfo;

// Returns the first PATH entry that holds an executable python3, in PATH order as a shell would.
// An unset PATH falls back to the two usual system directories.
std::string FindPython() {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string candidate = dir + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// A key the reader left out becomes a marker text that no real value equals, so it shows up as a
// difference and does not pass for an empty value. Only direct children are searched, so the key
// is not split at dots.
std::string Opt(const Tree& t, const std::string& key) {
  auto it = t.find(key);
  return it == t.not_found() ? "<absent>" : it->second.data();
}

// The property tree keeps a JSON null as the text "null", so an address that was never set is
// written the same way to compare equal.
std::string Text(const boost::asio::ip::address& host) {
  return host.is_unspecified() ? "null" : host.to_string();
}

}  // namespace

// A file that cannot be opened gives an empty vector, not an error.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Walks identity | 8 bytes | address count | addresses | peer count and 32-byte peers |
// properties, and stops before the signature. Results are appended to the two outputs, so pass
// them in empty; after a false return they may hold what was read up to the fault.
bool WalkRecord(const Bytes& record, size_t identityLen, std::vector<WrittenAddress>& addresses,
                Items& properties) {
  size_t pos = identityLen;
  // Must be asked before each read, since record[pos] itself checks nothing.
  auto need = [&](size_t n) { return pos + n <= record.size(); };
  // Reads length-prefixed key=value; items that together take exactly size bytes. The item v=2; is
  // written as 1 v = 1 2 ; and so takes 6 bytes.
  auto items = [&](size_t size, Items& out) {
    size_t end = pos + size;
    while (pos < end) {
      if (!need(1)) return false;
      size_t kl = record[pos];
      // Covers the key's length byte, the key, the equals sign and the value's length byte, so
      // both reads that follow stay inside the record.
      if (!need(1 + kl + 1 + 1)) return false;
      std::string key(record.begin() + pos + 1, record.begin() + pos + 1 + kl);
      pos += 1 + kl;
      if (record[pos++] != '=') return false;
      size_t vl = record[pos];
      if (!need(1 + vl + 1)) return false;
      std::string value(record.begin() + pos + 1, record.begin() + pos + 1 + vl);
      pos += 1 + vl;
      if (record[pos++] != ';') return false;
      out.emplace_back(key, value);
    }
    // The loop can step past end when the last item is longer than the stated size. With a size of
    // 5 for the 6-byte item above, pos ends one past end and the record is refused.
    return pos == end;
  };
  if (!need(9)) return false;
  size_t count = record[pos + 8];
  pos += 9;
  for (size_t n = 0; n < count; n++) {
    WrittenAddress a;
    // One cost byte, eight bytes that are skipped, and the length byte of the style.
    if (!need(10)) return false;
    a.cost = record[pos];
    pos += 9;
    size_t sl = record[pos];
    if (!need(1 + sl + 2)) return false;
    a.style.assign(record.begin() + pos + 1, record.begin() + pos + 1 + sl);
    pos += 1 + sl;
    size_t size = bufbe16toh(record.data() + pos);
    pos += 2;
    if (!items(size, a.options)) return false;
    addresses.push_back(a);
  }
  if (!need(1)) return false;
  // The jump is at most 1 + 32 * 255 bytes and is not checked here; the next need(2) fails when it
  // led past the end.
  pos += 1 + 32 * record[pos];
  if (!need(2)) return false;
  size_t size = bufbe16toh(record.data() + pos);
  pos += 2;
  return items(size, properties);
}

// Both outcomes without readings leave ok false; skipped tells a machine that cannot run the
// script from a script that failed.
PyReading ReadWithPython(const std::vector<std::string>& files,
                         const std::vector<std::string>& extraArgs) {
  PyReading res;
  std::string python = FindPython();
  if (python.empty()) {
    res.skipped = true;
    res.error = "python3 not found";
    return res;
  }
  std::vector<std::string> args = {python, testutil::SourceDir() + "/tests/data/py/routerinfo.py"};
  // The extra arguments go before the file names on the command line.
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.insert(args.end(), files.begin(), files.end());
  auto run = testutil::RunProcess(args, std::chrono::seconds(60));
  if (!run.exited || run.status != 0) {
    // A missing Python module is a matter of the machine, like a missing python3, and so counts as
    // skipped.
    if (run.err.find("ModuleNotFoundError") != std::string::npos) {
      res.skipped = true;
      res.error = "python3 lacks a module: " + run.err;
    } else {
      res.error = "routerinfo.py failed: " + run.err;
    }
    return res;
  }
  std::stringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::stringstream ls(line);
    Tree t;
    try {
      boost::property_tree::read_json(ls, t);
    } catch (const std::exception& e) {
      res.error = std::string("bad JSON from routerinfo.py: ") + e.what();
      return res;
    }
    res.records.push_back(t);
  }
  // With equal counts, records[i] can be taken as the reading of files[i].
  if (res.records.size() != files.size()) {
    res.error = "routerinfo.py gave " + std::to_string(res.records.size()) + " readings for " +
                std::to_string(files.size()) + " files";
    return res;
  }
  res.ok = true;
  return res;
}

// All values are compared as text, because that is how the property tree stores them; numbers and
// booleans are therefore printed as JSON would show them.
std::vector<std::string> CompareWithPy(const RouterInfo& ri, const Tree& py) {
  std::vector<std::string> diffs;
  auto check = [&diffs](const std::string& what, const std::string& ours,
                        const std::string& theirs) {
    if (ours != theirs) diffs.push_back(what + ": ours " + ours + ", reader " + theirs);
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto n = [](uint64_t v) { return std::to_string(v); };

  check("unreachable", b(ri.IsUnreachable()), Opt(py, "unreachable"));
  check("published", n(ri.GetTimestamp()), Opt(py, "published"));
  check("caps", n(ri.GetCaps()), Opt(py, "caps"));
  char bw = ri.GetBandwidthCap();
  check("bandwidth", bw ? std::string(1, bw) : "", Opt(py, "bandwidth"));
  check("congestion", n(ri.GetCongestion()), Opt(py, "congestion"));
  check("floodfill", b(ri.IsFloodfill()), Opt(py, "floodfill"));
  check("version", n(ri.GetVersion()), Opt(py, "version"));
  check("supported", n(ri.GetCompatibleTransports(false)), Opt(py, "supported_transports"));
  check("reachable", n(ri.GetReachableTransports()), Opt(py, "reachable_transports"));
  check("published transports", n(ri.GetPublishedTransports()), Opt(py, "published_transports"));
  // Identity fields are compared only when both sides have an identity.
  if (auto id = py.get_child_optional("identity"); id && ri.GetIdentity()) {
    check("hash", ri.GetIdentHash().ToBase64(), Opt(*id, "hash"));
    check("identity length", n(ri.GetIdentity()->GetFullLen()), Opt(*id, "length"));
  }

  auto slots = py.get_child_optional("slots");
  auto pyAddresses = py.get_child_optional("addresses");
  if (!slots || !pyAddresses) {
    diffs.push_back("reader gave no slots");
    return diffs;
  }
  // These pointers lead into py, so they hold only as long as the caller's tree.
  std::vector<const Tree*> byIndex;
  for (const auto& [k, a] : *pyAddresses) byIndex.push_back(&a);
  // Each entry is either "null" or a position in the reader's address list.
  std::vector<std::string> slotIndex;
  for (const auto& [k, s] : *slots) slotIndex.push_back(s.data());
  auto addresses = ri.GetAddresses();
  for (int k = 0; k < RouterInfo::eNumTransports; k++) {
    std::string where = "slot " + std::to_string(k) + " ";
    const auto& ours = (*addresses)[k];
    // A slot beyond the end of the reader's list counts as empty, the same as a null one.
    if (k >= static_cast<int>(slotIndex.size()) || slotIndex[k] == "null") {
      if (ours) diffs.push_back(where + "filled, reader has it empty");
      continue;
    }
    size_t j = std::stoul(slotIndex[k]);
    if (!ours || j >= byIndex.size()) {
      diffs.push_back(where + "empty, reader has address " + slotIndex[k]);
      continue;
    }
    // one object serves every slot that the reader fills from one address
    for (int m = 0; m < k; m++)
      if (slotIndex[m] == slotIndex[k] && (*addresses)[m] != ours)
        diffs.push_back(where + "is not the object of slot " + std::to_string(m));
    const Tree& a = *byIndex[j];
    check(where + "style", ours->IsNTCP2() ? "NTCP2" : ours->IsSSU2() ? "SSU2" : "unknown",
          Opt(a, "style"));
    check(where + "host", Text(ours->host), Opt(a, "host"));
    check(where + "port", std::to_string(ours->port), Opt(a, "port"));
    check(where + "caps", n(ours->caps), Opt(a, "caps"));
    check(where + "published", b(ours->published), Opt(a, "published"));
    check(where + "date", n(ours->date), Opt(a, "date"));
    check(where + "v", std::to_string(ours->v), Opt(a, "protocol_version"));
    check(where + "s", ours->s.ToBase64(), Opt(a, "s"));
    // The length of i depends on the transport: 16 bytes for NTCP2, 32 otherwise. It is left out
    // where the reader has null.
    if (Opt(a, "i") != "null")
      check(where + "i", ours->IsNTCP2() ? ours->i.ToBase64(16) : ours->i.ToBase64(32),
            Opt(a, "i"));
    if (ours->ssu) {
      check(where + "mtu", std::to_string(ours->ssu->mtu), Opt(a, "mtu"));
      // Joining the introducers into one text makes their number and order count as well as their
      // values.
      std::string intro, pyIntro;
      for (const auto& it : ours->ssu->introducers)
        intro += it.iH.ToBase64() + "/" + n(it.iTag) + "/" + n(it.iExp) + " ";
      if (auto list = a.get_child_optional("introducers"))
        for (const auto& [kk, it] : *list)
          pyIntro += Opt(it, "ih") + "/" + Opt(it, "itag") + "/" + Opt(it, "iexp") + " ";
      check(where + "introducers", intro, pyIntro);
    } else {
      // An address without the SSU part has no MTU to show, so the reader must say null.
      check(where + "mtu", "null", Opt(a, "mtu"));
    }
  }
  return diffs;
}

}  // namespace ritest
