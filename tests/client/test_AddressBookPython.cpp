// The address book against an independent writer and reader of hosts lists
// (tests/client/py/hosts.py), with the identities of 100 real routers.

#include <gtest/gtest.h>

#include <sstream>

#include "AddressBookTestHelpers.h"
#include "client/AddressBook.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"

// The script writes a hosts list and, next to it, the index expected from it. The book imports the
// list when it starts, and the script then reads the book's export back.
TEST(AddressBookPython, HostsTxtOfRealIdentitiesImportsAndExports) {
  booktest::DataFolder dir("book-python");
  const std::string exported = dir.File("exported-hosts.txt");
  booktest::SetOptions({"--addressbook.hostsfile=" + exported});
  // No option names this file: Start() picks up hosts.txt from the data folder.
  const std::string hosts = dir.File("hosts.txt");
  auto made = testutil::RunPythonScript(
      "client/py/hosts.py", {"write " + testutil::FixturesDir() + "/routerinfos " + hosts}, true);
  ASSERT_PY_OK(made);
  ASSERT_EQ(made.lines[0], "OK 100");
  const std::string expected = booktest::ReadText(hosts + ".expected");

  i2p::client::AddressBook book;
  book.Start();
  EXPECT_TRUE(book.IsLoaded());
  // Compared as a whole, so the order of the lines counts too.
  EXPECT_EQ(booktest::ReadText(dir.File("addressbook/addresses.csv")), expected);
  std::istringstream lines(expected);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(','));
    auto full = book.GetFullAddress(name);
    ASSERT_TRUE(full) << name;
    EXPECT_EQ(full->GetIdentHash().ToBase32(), line.substr(line.find(',') + 1)) << name;
  }
  book.Stop();

  auto read = testutil::RunPythonScript("client/py/hosts.py", {"read " + exported}, true);
  ASSERT_PY_OK(read);
  std::string joined = expected;
  // The script reports all entries on one line, split by semicolons, without one at the end.
  for (char& c : joined)
    if (c == '\n') c = ';';
  joined.pop_back();
  EXPECT_EQ(read.lines[0], "OK " + joined);
}
