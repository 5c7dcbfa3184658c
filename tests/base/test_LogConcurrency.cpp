// The logger's queue under several writers: every line reaches the file
// whole, in each writer's own order, while the level is changed alongside.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "common/TestPaths.h"

TEST(LogConcurrency, WritersFromFourThreadsLoseNoLine) {
  const std::string dir = testutil::MakeTempDir("logconc");
  const std::string path = dir + "/norvad.log";
  auto& log = i2p::log::Logger();
  log.SetLogLevel("info");
  log.SendTo(path);
  log.Start();

  constexpr int kWriters = 4, kLines = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; i++) LogPrint(eLogInfo, "Conc: writer ", w, " line ", i);
    });
  // the level is read by every writer while this thread sets it
  std::thread leveller([&log] {
    for (int i = 0; i < 200; i++) log.SetLogLevel(i % 2 ? "info" : "debug");
  });
  for (auto& t : writers) t.join();
  leveller.join();
  log.Stop();  // writes what is still queued
  log.SendTo(std::shared_ptr<std::ostream>());

  std::ifstream in(path);
  std::string line;
  std::vector<int> next(kWriters, 0);
  while (std::getline(in, line)) {
    auto at = line.find("Conc: writer ");
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + 13));
    int w = -1, i = -1;
    std::string word;
    fields >> w >> word >> i;
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    EXPECT_EQ(i, next[w]) << line;
    next[w] = i + 1;
  }
  for (int w = 0; w < kWriters; w++) EXPECT_EQ(next[w], kLines) << "writer " << w;
  testutil::RemoveTree(dir);
}
