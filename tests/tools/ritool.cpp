// Writes router records with chosen fields for tests, and dumps record files.
//
//   ritool write (--out=FILE | --datadir=DIR) [--keys=FILE] [options...]
//   ritool dump [--netid=N] [--no-reserved-check] FILE
//
// write options:
//   --published=MS        publication time in ms since the epoch
//   --age=SECONDS         publication time that many seconds ago (negative:
//                         in the future); default now
//   --version=V --caps=C --netid=N   property values; an empty value drops
//                         the property
//   --property=KEY=VALUE  one more property
//   --ntcp2=HOST:PORT --ssu2=HOST:PORT         a published address
//   --ntcp2-hidden=4|6 --ssu2-hidden=4|6       an address without host
//   --address-caps=LETTERS  caps of the last address ('4', '6', 'B', 'C')
//   --introducer=HASH:TAG:EXPIRY  an introducer of the last SSU2 address
//   --spoil-signature     flips a bit of the signature
// With --datadir the record goes where the network database of that data
// folder keeps it. --keys reads the router's keys from FILE, or makes new
// ones and saves them there, so that several records of one router can be
// written. The identity hash of the record is printed on standard output.
//
// dump reads the record as a router of network N (default 2) would; with
// --no-reserved-check it also keeps hosts in reserved ranges (loopback).

#include <iostream>
#include <string>
#include <vector>

#include "base/Timestamp.h"
#include "data/NetworkSettings.h"
#include "tools/RecordWriter.h"

namespace {

int Usage() {
  std::cerr << "usage: ritool write (--out=FILE | --datadir=DIR) [--keys=FILE] [options]\n"
               "       ritool dump [--netid=N] [--no-reserved-check] FILE\n";
  return 2;
}

bool Value(const std::string& arg, const std::string& name, std::string& value) {
  std::string prefix = "--" + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

int Write(const std::vector<std::string>& args) {
  ritool::RecordSpec spec;
  std::string out, datadir, keysPath, v;
  for (const auto& arg : args) {
    if (Value(arg, "out", v)) {
      out = v;
    } else if (Value(arg, "datadir", v)) {
      datadir = v;
    } else if (Value(arg, "keys", v)) {
      keysPath = v;
    } else if (Value(arg, "published", v)) {
      spec.published = std::stoull(v);
    } else if (Value(arg, "age", v)) {
      spec.published = i2p::util::GetMillisecondsSinceEpoch() - std::stoll(v) * 1000;
    } else if (Value(arg, "version", v)) {
      spec.version = v;
    } else if (Value(arg, "caps", v)) {
      spec.caps = v;
    } else if (Value(arg, "netid", v)) {
      spec.netId = v;
    } else if (Value(arg, "property", v)) {
      auto eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      spec.properties.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (Value(arg, "ntcp2", v) || Value(arg, "ssu2", v)) {
      ritool::AddressSpec a;
      a.ssu2 = arg.rfind("--ssu2", 0) == 0;
      if (!ritool::ParseHostPort(v, a.host, a.port)) {
        std::cerr << "ritool: bad address " << v << "\n";
        return 2;
      }
      spec.addresses.push_back(a);
    } else if (Value(arg, "ntcp2-hidden", v) || Value(arg, "ssu2-hidden", v)) {
      ritool::AddressSpec a;
      a.ssu2 = arg.rfind("--ssu2", 0) == 0;
      a.v6 = v == "6";
      spec.addresses.push_back(a);
    } else if (Value(arg, "address-caps", v)) {
      if (spec.addresses.empty()) return Usage();
      spec.addresses.back().caps = v;
    } else if (Value(arg, "introducer", v)) {
      i2p::data::RouterInfo::Introducer introducer;
      if (spec.addresses.empty() || !ritool::ParseIntroducer(v, introducer)) return Usage();
      spec.addresses.back().introducers.push_back(introducer);
    } else if (arg == "--spoil-signature") {
      spec.spoilSignature = true;
    } else {
      std::cerr << "ritool: unknown option " << arg << "\n";
      return 2;
    }
  }
  if (out.empty() == datadir.empty()) return Usage();
  auto keys = ritool::NewRouterKeys();
  if (!keysPath.empty() && !ritool::LoadOrCreateKeys(keysPath, keys)) {
    std::cerr << "ritool: no keys in " << keysPath << "\n";
    return 1;
  }
  auto record = ritool::WriteRecord(keys, spec);
  if (record.empty()) {
    std::cerr << "ritool: the record could not be written\n";
    return 1;
  }
  const auto& ident = keys.GetPublic()->GetIdentHash();
  if (out.empty()) out = ritool::NetDbPath(datadir, ident);
  if (!ritool::SaveFile(out, record)) {
    std::cerr << "ritool: can't write " << out << "\n";
    return 1;
  }
  std::cout << ident.ToBase64() << "\n";
  return 0;
}

int Dump(const std::vector<std::string>& args) {
  std::string file, v;
  for (const auto& arg : args) {
    if (Value(arg, "netid", v)) {
      i2p::data::SetNetID(std::stoi(v));
    } else if (arg == "--no-reserved-check") {
      i2p::data::SetCheckReserved(false);
    } else if (arg.rfind("--", 0) == 0 || !file.empty()) {
      return Usage();
    } else {
      file = arg;
    }
  }
  if (file.empty()) return Usage();
  ritool::Bytes bytes;
  if (!ritool::ReadFile(file, bytes)) {
    std::cerr << "ritool: can't read " << file << "\n";
    return 1;
  }
  std::cout << ritool::DumpRecord(bytes);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "write") return Write(args);
    if (command == "dump") return Dump(args);
  } catch (std::exception& ex) {
    std::cerr << "ritool: " << ex.what() << "\n";
    return 2;
  }
  return Usage();
}
