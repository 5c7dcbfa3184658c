#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "FuzzCommon.h"
#include "client/AddressBook.h"

namespace {

// What addresses.csv can hold: a name that splits or adds a line must never
// have been taken.
bool IsAcceptedName(const std::string& name) {
  if (name.find(".b32.i2p") != std::string::npos) return false;
  if (name.find(".i2p") == std::string::npos && name.find(".priv") == std::string::npos) return false;
  for (unsigned char c : name)
    if (c == ',' || c == ' ' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void CheckAddress(std::string_view text) {
  i2p::client::Address a(text);
  std::string b32 = a.ToBase32();
  if (!a.IsValid()) {
    FUZZ_CHECK(b32.empty());
    return;
  }
  if (a.IsIdentHash()) {
    FUZZ_CHECK(b32.size() == i2p::client::B32_ADDRESS_LENGTH);
    i2p::client::Address again(b32);
    FUZZ_CHECK(again.IsIdentHash() && again.identHash == a.identHash);
  } else {
    FUZZ_CHECK(a.blindedPublicKey && text.size() > i2p::client::B32_ADDRESS_LENGTH);
  }
}

}  // namespace

// Arbitrary bytes as a hosts list, as a subscription body reaches the book,
// and each of its lines as an address text, as addresses.csv is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  i2p::client::AddressBook book;  // never started: no files
  std::istringstream in(text);
  bool complete = book.LoadHostsFromStream(in, true);
  // a list cut short never counts as loaded
  FUZZ_CHECK(complete || !book.IsLoaded());

  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    CheckAddress(line);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    auto found = book.FindAddress(name);
    if (found) FUZZ_CHECK(IsAcceptedName(name) && found->IsIdentHash());
    book.GetAddress(name);
  }
  return 0;
}
