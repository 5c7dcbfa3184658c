// The translation layer as the console and the HTTP proxy use it: plain
// texts, formats and counted phrases through tr and ntr, the selection by
// language key, and the languages table.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "I18NTestHelpers.h"
#include "client/ClientContext.h"
#include "i18n/I18N.h"
#include "i18n/Languages.h"

namespace {

using i2p::client::context;

// Each test gets its own fixture and so its own guard: the language it selects is undone at its
// end, and the recorded names start empty.
class I18NTest : public ::testing::Test {
 protected:
  i18ntest::LanguageGuard guard;
};

std::string CurrentKey() {
  auto locale = context.GetLanguage();
  return locale ? locale->GetLanguage() : "(none)";
}

TEST_F(I18NTest, EnglishHandsBackTheCallersOwnText) {
  i2p::i18n::SetLanguage("english");
  const char* literal = "Uptime";
  auto view = tr(literal);
  EXPECT_EQ(view, "Uptime");
  // Comparing addresses rather than characters is what shows that no copy was made. The view is
  // therefore only good for as long as the caller's text lives, which is why word is a named
  // string and not a temporary.
  EXPECT_EQ(view.data(), literal);  // the caller's own characters, not a copy
  const std::string word = "building";
  EXPECT_EQ(tr(word).data(), word.data());

  struct Case {
    int n;
    const char* expected;
  };
  // The count is passed twice: the first picks the form, the second fills %d. Only exactly 1 is
  // singular in English, so 0 and -1 both take "days".
  for (const Case& c : {Case{1, "1 day"}, Case{0, "0 days"}, Case{2, "2 days"}, Case{-1, "-1 days"}})
    EXPECT_EQ(ntr("%d day", "%d days", c.n, c.n), c.expected) << c.n;
  EXPECT_EQ(tr("%s of %s", "a", "b"), "a of b");
}

TEST_F(I18NTest, BeforeAnySelectionEverythingIsEnglish) {
  // A null locale is a valid state: every lookup then falls back to the caller's English, and ntr
  // picks between its two arguments as English does.
  context.SetLanguage(nullptr);
  const char* literal = "Uptime";
  EXPECT_EQ(tr(literal).data(), literal);
  EXPECT_EQ(tr("You will be redirected in %d seconds", 5), "You will be redirected in 5 seconds");
  EXPECT_EQ(ntr("%d hour", "%d hours", 1, 1), "1 hour");
  EXPECT_EQ(ntr("%d hour", "%d hours", 3, 3), "3 hours");
}

TEST_F(I18NTest, ALocaleTranslatesAFormatBeforeFillingIt) {
  context.SetLanguage(i18ntest::GermanTestLocale());
  EXPECT_EQ(tr("Uptime"), "Betriebszeit");
  EXPECT_EQ(tr("You will be redirected in %d seconds", 5), "Weiterleitung in 5 Sekunden");
  EXPECT_EQ(tr("%s of %s", "a", "b"), "a von b");
  EXPECT_EQ(tr(std::string("You will be redirected in %d seconds"), 7), "Weiterleitung in 7 Sekunden");

  // what the language lacks: the caller's own view, or its English format filled
  const char* missing = "Router commands";
  // A text with no translation returns the very pointer passed in, so a miss costs no copy and can
  // be told from a hit by its address.
  EXPECT_EQ(tr(missing).data(), missing);
  EXPECT_EQ(tr("Transit tunnels count must be at least 2 and not exceed %d", 9),
            "Transit tunnels count must be at least 2 and not exceed 9");

  // The German table is keyed by the plural text, "%d days". The singular argument plays no part
  // in finding the entry; it serves only the English fallback, as with the minutes below.
  EXPECT_EQ(ntr("%d day", "%d days", 1, 1), "1 Tag");
  EXPECT_EQ(ntr("%d day", "%d days", 0, 0), "0 Tage");
  EXPECT_EQ(ntr("%d hour", "%d hours", 2, 2), "2 Stunden");
  // a phrase the language lacks takes the English singular or plural
  EXPECT_EQ(ntr("%d minute", "%d minutes", 1, 1), "1 minute");
  EXPECT_EQ(ntr("%d minute", "%d minutes", 4, 4), "4 minutes");
}

TEST_F(I18NTest, TheRuleOfTheLanguagePicksTheForm) {
  context.SetLanguage(i18ntest::RussianTestLocale());
  struct Case {
    int n;
    const char* expected;
  };
  // The rule looks at the last digit and the last two. 21 ends in 1 and is not 11, so it takes
  // form 0; 104 ends in 4 and takes form 1; 11, 14 and 111 end in 11 to 14 and take form 2 in
  // spite of their last digit.
  for (const Case& c : {Case{1, "1 день"}, Case{21, "21 день"}, Case{101, "101 день"}, Case{2, "2 дня"},
                        Case{22, "22 дня"}, Case{104, "104 дня"}, Case{0, "0 дней"}, Case{5, "5 дней"},
                        Case{11, "11 дней"}, Case{14, "14 дней"}, Case{111, "111 дней"}})
    EXPECT_EQ(ntr("%d day", "%d days", c.n, c.n), c.expected) << c.n;
}

TEST_F(I18NTest, AFormThatLeavesOutTheNumberPrintsItsWordsAlone) {
  const i2p::i18n::Locale::Plurals plurals{{"%d days", {"יום %d", "יומיים", "%d ימים", "%d ימים"}}};
  context.SetLanguage(std::make_shared<const i2p::i18n::Locale>("hebrew", true, i2p::i18n::Locale::Strings{},
                                                                plurals, i2p::i18n::hebrew::plural));
  // The count is still handed to the format, which has no %d to use it. printf formatting
  // evaluates and ignores surplus arguments, so the word comes out alone.
  EXPECT_EQ(ntr("%d day", "%d days", 2, 2), "יומיים");
  EXPECT_EQ(ntr("%d day", "%d days", 1, 1), "יום 1");
  EXPECT_EQ(ntr("%d day", "%d days", 5, 5), "5 ימים");
}

TEST_F(I18NTest, ATableShorterThanItsRuleShowsEnglish) {
  const i2p::i18n::Locale::Plurals plurals{{"%d days", {"%d Tag", "%d Tage"}}};
  // The Czech rule can yield 0, 1 or 2, but the list holds only two forms. 3 gives index 1, which
  // exists; 7 gives index 2, which is past the end and must lead to the English plural, not to a
  // read outside the list.
  context.SetLanguage(std::make_shared<const i2p::i18n::Locale>("broken", false, i2p::i18n::Locale::Strings{},
                                                                plurals, i2p::i18n::czech::plural));
  EXPECT_EQ(ntr("%d day", "%d days", 3, 3), "3 Tage");
  EXPECT_EQ(ntr("%d day", "%d days", 7, 7), "7 days");  // form 2 of a list of two
}

TEST_F(I18NTest, AViewOutlivesTheLocaleItCameFrom) {
  // A weak pointer watches the locale without keeping it alive; a shared one here would defeat the
  // test.
  std::weak_ptr<const i2p::i18n::Locale> german;
  std::string_view view;
  {
    auto locale = i18ntest::GermanTestLocale();
    german = locale;
    // Moving hands over the last local reference, so the context alone owns the locale and the
    // next selection destroys it.
    context.SetLanguage(std::move(locale));
    view = tr("Uptime");
  }
  i2p::i18n::SetLanguage("russian");
  // Without this the comparison below could pass merely because the locale was still there. The
  // view stays good because it points at a literal, not into the locale.
  ASSERT_TRUE(german.expired());
  EXPECT_EQ(view, "Betriebszeit");
}

TEST_F(I18NTest, SetLanguageSelectsByExactKeyAndSetsTheNumericLocale) {
  struct Case {
    const char* lang;
    const char* current;
  };
  const Case cases[] = {
      {"russian", "russian"}, {"English", "english"}, {"", "english"},         {"klingon", "english"},
      {"hebrew", "hebrew"},   {" german", "english"}, {"english", "english"}, {"uzbek", "uzbek"},
  };
  for (const Case& c : cases) {
    // Starting each case from German shows that "english" is the outcome of the call and not left
    // over from the case before.
    context.SetLanguage(i18ntest::GermanTestLocale());
    i2p::i18n::SetLanguage(c.lang);
    EXPECT_EQ(CurrentKey(), c.current) << '"' << c.lang << '"';
  }
  const std::vector<std::string> expected{"russian", "english", "english", "english",
                                          "hebrew",  "english", "english", "uzbek"};
  // A key that is not found records "english", not the name asked for. Handing a locale straight
  // to the context records nothing, so eight cases give eight names.
  EXPECT_EQ(guard.NumericNames(), expected);
}

TEST(I18NLanguages, TheTableHoldsTheLanguagesInSelectorOrder) {
  struct Row {
    const char* key;
    const char* code;
    const char* display;  // UTF-8 bytes
  };
  // Rows are matched by position, so they must stand in the order in which the table iterates.
  // Some names are split into two literals because a hex escape swallows every hex digit after it:
  // "\x8d" followed directly by "e" would be read as one escape.
  const Row rows[] = {
      {"afrikaans", "af", "Afrikaans"},
      {"armenian", "hy", "h\xd5\xa1\xd5\xb5\xd5\xa5\xd6\x80\xd5\xa7\xd5\xb6"},
      {"chinese", "zh-CN", "\xe7\xae\x80\xe4\xbd\x93\xe5\xad\x97"},
      {"czech", "cs", "\xc4\x8d" "e\xc5\xa1tina"},
      {"english", "en", "English"},
      {"esperanto", "eo", "Esperanto"},
      {"filipino", "fil", "Wikang Filipino"},
      {"finnish", "fi", "Suomi"},
      {"french", "fr", "Fran\xc3\xa7" "ais"},
      {"german", "de", "Deutsch"},
      {"hebrew", "he",
       "\xd7\xa2\xd6\xb4\xd7\x91\xd6\xb0\xd7\xa8\xd6\xb4\xd7\x99\xd7\xaa\xe2\x80\x8e"},  // ends with U+200E
      {"hindi", "hi", "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80"},
      {"italian", "it", "Italiano"},
      {"persian", "fa", "\xd9\x81\xd8\xa7\xd8\xb1\xd8\xb3\xdb\x8c"},
      {"polish", "pl", "Polski"},
      {"portuguese", "pt", "Portugu\xc3\xaas"},
      {"russian", "ru", "\xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9 \xd1\x8f\xd0\xb7\xd1\x8b\xd0\xba"},
      {"spanish", "es", "Espa\xc3\xb1ol"},
      {"swedish", "sv", "Svenska"},
      {"turkish", "tr", "T\xc3\xbcrk dili"},
      {"turkmen", "tk", "T\xc3\xbcrkmen dili"},
      {"ukrainian", "uk",  // combining acute U+0301 after "ї" and after "о"
       "\xd0\xa3\xd0\xba\xd1\x80\xd0\xb0\xd1\x97\xcc\x81\xd0\xbd\xd1\x81\xd1\x8c\xd0\xba\xd0\xb0 "
       "\xd0\xbc\xd0\xbe\xcc\x81\xd0\xb2\xd0\xb0"},
      {"uzbek", "uz", "O\xca\xbbzbek"},  // U+02BB, not an apostrophe
  };
  // This has to stop the test on a mismatch, since the loop below indexes rows without a check of
  // its own.
  ASSERT_EQ(i2p::i18n::languages.size(), std::size(rows));
  size_t i = 0;
  for (const auto& [key, data] : i2p::i18n::languages) {
    const Row& row = rows[i++];
    EXPECT_EQ(key, row.key);
    EXPECT_EQ(data.ShortCode, row.code) << key;
    EXPECT_EQ(data.DisplayName, row.display) << key;
    // Both locales are held at the same time. Were the first released before the second was made,
    // the allocator could reuse its address and the comparison would mean nothing.
    auto a = data.LocaleFactory(), b = data.LocaleFactory();
    ASSERT_TRUE(a && b) << key;
    EXPECT_NE(a, b) << key << ": each call makes a new locale";
    EXPECT_EQ(a->GetLanguage(), key);
    EXPECT_EQ(a->GetRTL(), key == "hebrew") << key;
  }
}

// The rule of every module, by the counts that tell the rules apart.
TEST(I18NLanguages, EachModuleHasItsPluralRule) {
  // Each list below gives the expected index for the count at the same position. 21 tells Polish
  // (2) from East Slavic (0), 22 tells Czech (2) from both (1), and 101 to 104 show that the
  // Hebrew rule repeats every hundred, since 102 gives 1 just as 2 does.
  const std::vector<int> counts{0, 1, 2, 3, 4, 5, 11, 12, 14, 21, 22, 25, 100, 101, 102, 103, 104, 111, 112};
  using Forms = std::vector<int>;
  const Forms single(counts.size(), 0);
  const Forms oneOther{1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const Forms zeroOneOther{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const Forms czech{2, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  const Forms hebrew{3, 0, 1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 0, 1, 2, 2, 3, 3};
  const Forms polish{2, 0, 1, 1, 1, 2, 2, 2, 2, 2, 1, 2, 2, 2, 1, 1, 1, 2, 2};
  const Forms eastSlavic{2, 0, 1, 1, 1, 2, 2, 2, 2, 0, 1, 2, 2, 0, 1, 1, 1, 2, 2};
  namespace l = i2p::i18n;
  const std::vector<std::pair<int (*)(int), const Forms*>> modules{
      {l::afrikaans::plural, &oneOther}, {l::armenian::plural, &oneOther},   {l::chinese::plural, &single},
      {l::czech::plural, &czech},        {l::english::plural, &oneOther},    {l::esperanto::plural, &oneOther},
      {l::filipino::plural, &zeroOneOther}, {l::finnish::plural, &oneOther}, {l::french::plural, &oneOther},
      {l::german::plural, &oneOther},    {l::hebrew::plural, &hebrew},       {l::hindi::plural, &oneOther},
      {l::italian::plural, &oneOther},   {l::persian::plural, &zeroOneOther}, {l::polish::plural, &polish},
      {l::portuguese::plural, &oneOther}, {l::russian::plural, &eastSlavic}, {l::spanish::plural, &oneOther},
      {l::swedish::plural, &oneOther},   {l::turkish::plural, &oneOther},    {l::turkmen::plural, &oneOther},
      {l::ukrainian::plural, &eastSlavic}, {l::uzbek::plural, &zeroOneOther},
  };
  // The modules are listed in the table's order, because key walks the table beside them to name a
  // failure. Equal sizes keep it from running past the end.
  ASSERT_EQ(modules.size(), i2p::i18n::languages.size());
  auto key = i2p::i18n::languages.begin();
  for (const auto& [rule, forms] : modules) {
    for (size_t i = 0; i < counts.size(); ++i)
      EXPECT_EQ(rule(counts[i]), (*forms)[i]) << key->first << " n=" << counts[i];
    ++key;
  }
}

TEST(I18NFormat, FillsWhateverLengthTheArgumentsMake) {
  const std::string big(5000, 'x');
  // The result is 5002 characters long and has to come back whole, so no fixed buffer size may
  // show through.
  EXPECT_EQ(i2p::i18n::Format("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(i2p::i18n::Format("%d%% of %u", -3, 7u), "-3% of 7");
  EXPECT_EQ(i2p::i18n::Format("%d", INT_MIN), std::to_string(INT_MIN));
  EXPECT_EQ(i2p::i18n::Format(""), "");
}

}  // namespace
