// The console and the proxies' threads translate while the console's thread
// switches the language: each translation works on a locale of its own
// taking, and the views it hands out outlive the locale they came from.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "I18NTestHelpers.h"
#include "client/ClientContext.h"
#include "i18n/I18N.h"

namespace {

// What the three translations read in each of the languages the switcher
// selects, taken before the threads start.
struct Readings {
  std::set<std::string, std::less<>> uptime, redirect, days;

  void Add() {
    uptime.emplace(tr("Uptime"));
    redirect.insert(tr("You will be redirected in %d seconds", 5));
    days.insert(ntr("%d day", "%d days", 2, 2));
  }
};

TEST(I18NConcurrency, TranslationsRunWhileTheLanguageSwitches) {
  i18ntest::LanguageGuard guard;
  const char* keys[] = {"english", "russian", "klingon", "hebrew"};
  Readings expected;
  for (const char* key : keys) i2p::i18n::SetLanguage(key), expected.Add();
  for (auto locale : {i18ntest::GermanTestLocale(), i18ntest::RussianTestLocale()})
    i2p::client::context.SetLanguage(locale), expected.Add();
  const size_t selections = guard.NumericNames().size();
  i2p::i18n::SetLanguage("english");
  constexpr int kSwitches = 10000;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<int> rounds{0};

  auto reader = [&] {
    // a view kept from the round before, with what it read then
    std::string_view kept = tr("Uptime");
    std::string keptText(kept);
    while (!done.load()) {
      auto view = tr("Uptime");
      if (!expected.uptime.count(view)) ++faults;
      if (!expected.redirect.count(tr("You will be redirected in %d seconds", 5))) ++faults;
      if (!expected.days.count(ntr("%d day", "%d days", 2, 2))) ++faults;
      // the locale the kept view came from may be gone by now
      if (kept != keptText) ++faults;
      kept = view;
      keptText.assign(view);
      ++rounds;
    }
    if (kept != keptText) ++faults;
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  std::thread switcher([&] {
    // the readers are under way before the first switch
    while (rounds.load() < 4) std::this_thread::yield();
    for (int i = 0; i < kSwitches; ++i) {
      // a fresh locale each time, so the one replaced is destroyed while
      // readers may hold views from it
      if (i % 3 == 0)
        i2p::client::context.SetLanguage(i18ntest::GermanTestLocale());
      else if (i % 3 == 1)
        i2p::client::context.SetLanguage(i18ntest::RussianTestLocale());
      else
        i2p::i18n::SetLanguage(keys[(i / 3) % 4]);
    }
    done = true;
  });
  switcher.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(faults.load(), 0);
  // the selection before the threads, then every third switch
  EXPECT_EQ(guard.NumericNames().size(), selections + 1 + kSwitches / 3);
}

}  // namespace
