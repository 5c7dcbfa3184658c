// The 22 translated language modules, checked against the list of texts that
// the console and the HTTP proxy's pages pass to tr (data/tr_texts.txt): which
// texts each module translates, that a translation keeps its key's printf
// conversions and markup, the plural tables and the languages' own names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "I18NTestHelpers.h"
#include "i18n/I18N.h"
#include "i18n/Languages.h"

namespace {

namespace l = i2p::i18n;
using Texts = std::set<std::string, std::less<>>;

// --- The list of texts ------------------------------------------------------

std::vector<std::string> ReadTextList() {
  const std::string path = VANTRO_SOURCE_DIR "/tests/i18n/data/tr_texts.txt";
  std::ifstream in(path);
  // A missing file does not stop here: the list is then empty, and the check for 169 texts fails
  // as well.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> texts;
  // Lines are taken as they stand, without trimming, because a key matches only byte for byte.
  // Blank lines and those starting with "#" are skipped, so a text beginning with "#" could not be
  // listed.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') texts.push_back(line);
  return texts;
}

// The file is read once, on first use, and callers get a reference that stays valid for the rest
// of the run.
const std::vector<std::string>& TextList() {
  static const std::vector<std::string> texts = ReadTextList();
  return texts;
}

// Duplicates collapse in the set, which is how the first test notices a text listed twice: the set
// would be smaller than the list.
const Texts& AllTexts() {
  static const Texts all(TextList().begin(), TextList().end());
  return all;
}

// --- What the modules translate ----------------------------------------------

// Texts no module translates.
const Texts kUntranslated{"Stan",
                          "TBM Queue size",
                          "Next",
                          "No sam_id",
                          "Invalid sam_id",
                          "Transit tunnels count must be at least 2 and not exceed %d",
                          "vantro Webconsole",
                          "<b>vantro</b> webconsole"};

// German and Swedish lack exactly these four, which gives them 157 texts instead of 161. Armenian
// and Turkmen lack them too, among others.
const Texts kLeaseSetExpiry{"Expire LeaseSet", "LeaseSet expiration time updated",
                            "LeaseSet is not found or already expired", "Total tunnel creation success rate"};

// Kept apart because it is what Armenian lacks and Turkmen has.
const char kRegistrationLabel[] = "Register at reg.i2p";

// The address helper's titles, and its four messages: the texts whose link
// reads "Continue".
Texts AddressHelperTexts() {
  Texts helper{"Addresshelper is not supported", "Addresshelper update", "Addresshelper adding",
               "Addresshelper forced update rejected", "Addresshelper request"};
  // The messages are found by their link and not spelled out, so the count guards the search: if
  // the link's wording changed in the list, they would otherwise drop out of the set unnoticed.
  size_t messages = 0;
  for (const auto& t : TextList())
    if (t.find("\">Continue</a>.") != std::string::npos) helper.insert(t), ++messages;
  EXPECT_EQ(messages, 4u);
  return helper;
}

Texts ArmenianOmits() {
  // Four expiry texts, nine for the address helper and the five inserted here make 18, and 161 -
  // 18 gives the 143 texts of the Armenian row.
  Texts omit = kLeaseSetExpiry;
  omit.merge(AddressHelperTexts());
  omit.insert({"You will be redirected in %d seconds", "No Descriptors", "Reload tunnels configuration",
               "floodfill mode is disabled", kRegistrationLabel});
  return omit;
}

Texts TurkmenOmits() {
  // Starts from the Armenian set, so a change there carries over to Turkmen. One text is taken out
  // and one put in, which leaves 18 omitted and 143 translated again.
  Texts omit = ArmenianOmits();
  omit.erase(kRegistrationLabel);
  omit.insert("Full cone NAT");
  return omit;
}

// Twenty-four texts, so 161 - 24 leaves the 137 of the Hebrew row. The set and that number have to
// be changed together.
const Texts kHebrewOmits{
    "OK", "Firewalled", "Testing", "ERROR", "building", "failed", "established", "expiring", "unknown",
    "exploratory", "EncType", "Floodfills", "LeaseSets", "Router Caps", "Client Forwards", "Server Forwards",
    "Outproxy failure", "Bad outproxy settings", "Unknown outproxy URL", "Cannot resolve upstream proxy",
    "Cannot connect to upstream HTTP proxy", "Cannot connect to upstream SOCKS proxy",
    "Failed to send request to upstream", "HTTP out proxy not implemented"};

// Turkish and Afrikaans translate only a smaller part of the list, so their sets name what is
// present, not what is absent. A text newly added to the list therefore needs no change here,
// whereas it becomes expected of the modules described by AllBut.
const Texts kTurkishOnly{"building",
                         "failed",
                         "expiring",
                         "established",
                         "unknown",
                         "Main page",
                         "Router commands",
                         "Local Destinations",
                         "Tunnels",
                         "Transit Tunnels",
                         "Transports",
                         "I2P tunnels",
                         "SAM sessions",
                         "ERROR",
                         "OK",
                         "Testing",
                         "Firewalled",
                         "Unknown",
                         "Proxy",
                         "Clock skew",
                         "Offline",
                         "Symmetric NAT",
                         "Full cone NAT",
                         "No Descriptors",
                         "Uptime",
                         "Network status",
                         "Network status v6",
                         "Family",
                         "Tunnel creation success rate",
                         "Received",
                         "Sent",
                         "Transit",
                         "Data path",
                         "Hidden content. Press on text to see.",
                         "Router Family",
                         "Decline transit tunnels",
                         "Accept transit tunnels",
                         "Cancel graceful shutdown",
                         "Start graceful shutdown",
                         "Force shutdown",
                         "Reload external CSS styles",
                         "<b>Note:</b> any action done here are not persistent and not changes your config files.",
                         "Logging level",
                         "Transit tunnels limit",
                         "Change",
                         "Change language",
                         "no transit tunnels currently built",
                         "SAM disabled",
                         "no sessions currently running",
                         "SAM session not found",
                         "SAM Session",
                         "Server Tunnels",
                         "Unknown page",
                         "Invalid token",
                         "SUCCESS"};

const Texts kAfrikaansOnly{"Main page", "Tunnels", "I2P tunnels", "SAM sessions", "OK", "Testing", "Firewalled",
                           "Unknown", "Offline", "Uptime", "Network status", "Network status v6", "Family",
                           "Received", "Sent", "Hidden content. Press on text to see.", "Router Ident",
                           "Router Family", "Enabled", "Disabled", "Change", "Change language", "Description",
                           "Submit", "Proxy error", "failed", "unknown"};

// Every text a module may translate, less omit.
Texts AllBut(const Texts& omit) {
  // Names in omit that are not in the list have no effect here. A misspelt one still shows,
  // because the text it was meant to exclude is then expected of the module.
  Texts keys;
  for (const auto& t : AllTexts())
    if (!kUntranslated.count(t) && !omit.count(t)) keys.insert(t);
  return keys;
}

// The tables are held by reference, so a row copies nothing and reads the module's own data. The
// expected set is a function, which puts off reading the text list until a test asks for it.
struct Module {
  const char* key;
  const l::Locale::Strings& strings;
  const l::Locale::Plurals& plurals;
  const bool& rtl;
  int (*plural)(int);
  size_t texts;  // how many texts it translates
  int forms;     // forms per plural entry
  Texts (*expected)();
};

// One token gives both the name and the namespace, so a row cannot pair one language's name with
// another's tables. The lambdas capture nothing, which is what lets them convert to the plain
// function pointer in Module.
#define MODULE(key, texts, forms, expected) \
  Module { #key, l::key::strings, l::key::plurals, l::key::rtl, l::key::plural, texts, forms, expected }

// A module that translates everything open to it has 161 texts: 169 in the list less the 8 in
// kUntranslated. The number is written beside the expected set on purpose, so a slip in one is
// caught by the other.
const std::vector<Module>& Modules() {
  static const std::vector<Module> modules{
      MODULE(afrikaans, 27, 2, [] { return kAfrikaansOnly; }),
      MODULE(armenian, 143, 2, [] { return AllBut(ArmenianOmits()); }),
      MODULE(chinese, 161, 1, [] { return AllBut({}); }),
      MODULE(czech, 161, 3, [] { return AllBut({}); }),
      MODULE(esperanto, 161, 2, [] { return AllBut({}); }),
      MODULE(filipino, 161, 2, [] { return AllBut({}); }),
      MODULE(finnish, 161, 2, [] { return AllBut({}); }),
      MODULE(french, 161, 2, [] { return AllBut({}); }),
      MODULE(german, 157, 2, [] { return AllBut(kLeaseSetExpiry); }),
      MODULE(hebrew, 137, 4, [] { return AllBut(kHebrewOmits); }),
      MODULE(hindi, 161, 2, [] { return AllBut({}); }),
      MODULE(italian, 161, 2, [] { return AllBut({}); }),
      MODULE(persian, 161, 2, [] { return AllBut({}); }),
      MODULE(polish, 161, 3, [] { return AllBut({}); }),
      MODULE(portuguese, 161, 2, [] { return AllBut({}); }),
      MODULE(russian, 161, 3, [] { return AllBut({}); }),
      MODULE(spanish, 161, 2, [] { return AllBut({}); }),
      MODULE(swedish, 157, 2, [] { return AllBut(kLeaseSetExpiry); }),
      MODULE(turkish, 55, 2, [] { return kTurkishOnly; }),
      MODULE(turkmen, 143, 2, [] { return AllBut(TurkmenOmits()); }),
      MODULE(ukrainian, 161, 3, [] { return AllBut({}); }),
      MODULE(uzbek, 161, 2, [] { return AllBut({}); }),
  };
  return modules;
}

#undef MODULE

// --- Text helpers --------------------------------------------------------------

// The printf conversions of a text, each as its length modifier and conversion
// letter ("d", "s", "lld"); "%%" is not one. Nothing for a "%" that starts no
// valid conversion.
std::optional<std::vector<std::string>> Conversions(std::string_view s) {
  // Order is kept because the arguments are consumed in order: a translation that swapped "%s" and
  // "%d" would read the wrong types. Flags, width and precision are skipped and not compared.
  // "%-5.2lld" yields "lld", and "%1$s" yields nothing, as "$" is no conversion letter.
  std::vector<std::string> out;
  // The loop steps past each conversion in its body, so the next search starts after it. This also
  // keeps the second "%" of "%%" from being taken as a new start.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i)) {
    if (++i < s.size() && s[i] == '%') {
      ++i;
      continue;
    }
    // A space is a valid flag, so the "% o" in "50% of" counts as a conversion "o" and not as a
    // stray sign. It then shows up as a difference from the key.
    i = s.find_first_not_of("-+ #0", i);
    // A search that runs off the end returns npos. Clamping it to the size keeps the later
    // searches and the substr within the text.
    i = s.find_first_not_of("0123456789*", std::min(i, s.size()));
    if (i < s.size() && s[i] == '.') i = s.find_first_not_of("0123456789*", i + 1);
    const size_t lengthStart = std::min(i, s.size());
    i = s.find_first_not_of("hljztL", lengthStart);
    // The size is tested first, so a text ending in the middle of a conversion, such as "5 %", is
    // refused before s[i] is read.
    if (i >= s.size() || std::string_view("diouxXeEfFgGaAcspn").find(s[i]) == std::string_view::npos)
      return std::nullopt;
    out.emplace_back(s.substr(lengthStart, i + 1 - lengthStart));
    ++i;
  }
  return out;
}

// The markup of a text: every "<...>" in order, attributes included.
std::vector<std::string> Tags(std::string_view s) {
  std::vector<std::string> tags;
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    const size_t end = s.find('>', i);
    // A "<" that is never closed takes the rest of the text as its tag, so a lost ">" in a
    // translation makes the lists differ.
    tags.emplace_back(s.substr(i, end == std::string_view::npos ? end : end + 1 - i));
  }
  return tags;
}

// The code points of UTF-8 text; nothing when it is not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::vector<uint32_t>> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // n is the number of bytes that follow the lead byte. A continuation byte in lead position, or
    // a lead of 0xF8 and above, gives -1 and ends the decoding.
    const int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // The sequence needs n + 1 bytes, so having n or fewer left means that it is cut short. Since
    // i is below the size, the subtraction cannot wrap.
    if (n < 0 || s.size() - i <= static_cast<size_t>(n)) return std::nullopt;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three followers. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 makes 0xE9, "é".
    uint32_t cp = n == 0 ? b : b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The least code point that needs n followers. C0 80 decodes to 0, below 0x80, and is refused
    // as overlong; the index is never negative because -1 has already returned.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

// --- Tests -------------------------------------------------------------------

TEST(LanguageTexts, TheListHoldsTheCallersTextsOnceEach) {
  const auto& list = TextList();
  EXPECT_EQ(list.size(), 169u);
  EXPECT_EQ(AllTexts().size(), list.size()) << "a text is listed twice";
  for (const auto& t : list) {
    // The length is given explicitly so that the NUL counts among the characters looked for;
    // without it the string would end before it. A "\r" would come from a list saved with CRLF
    // line ends, as getline removes only the "\n".
    EXPECT_EQ(t.find_first_of(std::string("\t\r\n\0", 4)), std::string::npos) << t;
    EXPECT_EQ(t.find_first_not_of(' '), 0u) << t;
    EXPECT_EQ(t.find_last_not_of(' '), t.size() - 1) << t;
    EXPECT_TRUE(Conversions(t)) << t;
    EXPECT_TRUE(CodePoints(t)) << t;
  }
  // AllBut passes over an exclusion that matches nothing, so the names are checked against the
  // list here.
  for (const auto& t : kUntranslated) EXPECT_TRUE(AllTexts().count(t)) << t;
  EXPECT_TRUE(AllTexts().count(kRegistrationLabel));
}

TEST(LanguageTables, EachModuleTranslatesItsTexts) {
  // The count is compared before the rows are used, so a language added to the table without a row
  // in Modules fails here.
  ASSERT_EQ(Modules().size(), l::languages.size() - 1);  // all but English
  for (const auto& m : Modules()) {
    ASSERT_TRUE(l::languages.count(m.key)) << m.key;
    Texts keys;
    for (const auto& [key, value] : m.strings) {
      EXPECT_TRUE(AllTexts().count(key)) << m.key << ": not a text of the callers: " << key;
      keys.emplace(key);
    }
    EXPECT_EQ(m.strings.size(), m.texts) << m.key;
    // The two directions are reported separately, text by text, so a failure names what is missing
    // and what is surplus and does not print two large sets.
    const Texts expected = m.expected();
    for (const auto& t : expected)
      if (!keys.count(t)) ADD_FAILURE() << m.key << " lacks: " << t;
    for (const auto& t : keys)
      if (!expected.count(t)) ADD_FAILURE() << m.key << " should leave in English: " << t;
  }
  EXPECT_TRUE(l::english::strings.empty());
}

TEST(LanguageTables, ATranslationKeepsItsKeysConversionsAndMarkup) {
  for (const auto& m : Modules())
    for (const auto& [key, value] : m.strings) {
      SCOPED_TRACE(std::string(m.key) + ": " + std::string(key));
      EXPECT_FALSE(value.empty());
      EXPECT_EQ(value.find_first_of("\t\r\n"), std::string_view::npos);
      EXPECT_EQ(value.find_first_not_of(' '), 0u);
      EXPECT_EQ(value.find_last_not_of(' '), value.size() - 1);
      EXPECT_TRUE(CodePoints(value)) << "not UTF-8";
      const auto want = Conversions(key), got = Conversions(value);
      EXPECT_TRUE(got) << "a stray %: " << value;
      EXPECT_EQ(got.value_or(std::vector<std::string>{"?"}), *want) << value;
      // Tags are compared whole and in order, so a translation may change the words around a link
      // but not its attributes.
      EXPECT_EQ(Tags(value), Tags(key)) << value;
    }
}

// Every index a rule yields for the counts 0 to 1000, which covers every
// remainder the rules look at.
std::set<int> RuleIndexes(int (*rule)(int)) {
  std::set<int> indexes;
  for (int n = 0; n <= 1000; ++n) indexes.insert(rule(n));
  return indexes;
}

TEST(LanguageTables, FourCountedPhrasesWithAFormForEachIndexOfTheRule) {
  const std::vector<std::string> units{"%d days", "%d hours", "%d minutes", "%d seconds"};
  for (const auto& m : Modules()) {
    SCOPED_TRACE(m.key);
    std::set<int> indexes;
    for (int i = 0; i < m.forms; ++i) indexes.insert(i);
    // Equality works both ways: an index beyond the forms would fall back to English, and a form
    // that no count reaches would be dead text.
    EXPECT_EQ(RuleIndexes(m.plural), indexes);
    std::vector<std::string> keys;
    for (const auto& [key, forms] : m.plurals) keys.push_back(key);
    std::vector<std::string> sortedUnits = units;
    std::sort(sortedUnits.begin(), sortedUnits.end());
    EXPECT_EQ(keys, sortedUnits);
    for (const auto& [key, forms] : m.plurals) {
      EXPECT_EQ(forms.size(), static_cast<size_t>(m.forms)) << key;
      for (size_t i = 0; i < forms.size(); ++i) {
        // only the Hebrew dual leaves the number out
        const bool dual = std::string_view(m.key) == "hebrew" && i == 1;
        // The vector is built from a count and a value: one "d" as a rule, none for the dual. A
        // form with "%s", or with the number given twice, fails.
        EXPECT_EQ(Conversions(forms[i]), std::vector<std::string>(dual ? 0 : 1, "d")) << key << " " << i;
        EXPECT_TRUE(CodePoints(forms[i])) << key << " " << i;
      }
    }
  }
}

// One table of each length, from one form to four, is compared word for word, since the other
// checks see only conversions and encoding, not wording or the order of the forms.
TEST(LanguageTables, TheFourWrittenOutPluralTables) {
  const l::Locale::Plurals german{
      {"%d days", {"%d Tag", "%d Tage"}},
      {"%d hours", {"%d Stunde", "%d Stunden"}},
      {"%d minutes", {"%d Minute", "%d Minuten"}},
      {"%d seconds", {"%d Sekunde", "%d Sekunden"}},
  };
  const l::Locale::Plurals russian{
      {"%d days", {"%d день", "%d дня", "%d дней"}},
      {"%d hours", {"%d час", "%d часа", "%d часов"}},
      {"%d minutes", {"%d минуту", "%d минуты", "%d минут"}},
      {"%d seconds", {"%d секунду", "%d секунды", "%d секунд"}},
  };
  // The last two forms read alike but have separate indexes in the rule: 3 and 4 take index 2, 5
  // takes index 3. Dropping the repeated one would show English for 5 and above.
  const l::Locale::Plurals hebrew{
      {"%d days", {"יום %d", "יומיים", "%d ימים", "%d ימים"}},
      {"%d hours", {"שעה %d", "שעתיים", "%d שעות", "%d שעות"}},
      {"%d minutes", {"דקה %d", "שתי דקות", "%d דקות", "%d דקות"}},
      {"%d seconds", {"שניה %d", "שתי שניות", "%d שניות", "%d שניות"}},
  };
  const l::Locale::Plurals chinese{
      {"%d days", {"%d 天"}},
      {"%d hours", {"%d 小时"}},
      {"%d minutes", {"%d 分钟"}},
      {"%d seconds", {"%d 秒"}},
  };
  EXPECT_EQ(l::german::plurals, german);
  EXPECT_EQ(l::russian::plurals, russian);
  EXPECT_EQ(l::hebrew::plurals, hebrew);
  EXPECT_EQ(l::chinese::plurals, chinese);
}

// Counted phrases as the uptime line asks for them, in the selected language.
TEST(LanguageTables, CountedPhrasesReadAsTheLanguageSaysThem) {
  i18ntest::LanguageGuard guard;
  struct Case {
    const char* lang;
    const char* singular;
    const char* plural;
    int n;
    const char* expected;
  };
  // Each n is already a count of the unit, not of seconds. In Hebrew 102 takes the same form as 2,
  // because the rule repeats every hundred, so the number does not appear. In Afrikaans 0 takes
  // the second form, which is why its text is pinned here.
  const Case cases[] = {
      // 60, 120 and 300 seconds are 1, 2 and 5 minutes
      {"russian", "%d minute", "%d minutes", 60 / 60, "1 минуту"},
      {"russian", "%d minute", "%d minutes", 120 / 60, "2 минуты"},
      {"russian", "%d minute", "%d minutes", 300 / 60, "5 минут"},
      {"russian", "%d second", "%d seconds", 21, "21 секунду"},
      {"russian", "%d hour", "%d hours", 11, "11 часов"},
      {"ukrainian", "%d minute", "%d minutes", 22, "22 хвилини"},
      {"czech", "%d day", "%d days", 22, "22 dní"},        // the count itself, not its last digit
      {"czech", "%d day", "%d days", 4, "4 dny"},
      {"polish", "%d minute", "%d minutes", 21, "21 minut"},  // 21 is not "one"
      {"polish", "%d minute", "%d minutes", 22, "22 minuty"},
      {"hebrew", "%d day", "%d days", 2, "יומיים"},          // the dual, without the number
      {"hebrew", "%d day", "%d days", 102, "יומיים"},
      {"hebrew", "%d hour", "%d hours", 1, "שעה 1"},
      {"hebrew", "%d second", "%d seconds", 100, "100 שניות"},
      {"chinese", "%d day", "%d days", 1, "1 天"},
      {"chinese", "%d day", "%d days", 5, "5 天"},
      {"german", "%d second", "%d seconds", 0, "0 Sekunden"},
      {"german", "%d second", "%d seconds", 1, "1 Sekunde"},
      {"afrikaans", "%d minute", "%d minutes", 0, "0 minute"},
  };
  for (const Case& c : cases) {
    l::SetLanguage(c.lang);
    EXPECT_EQ(ntr(c.singular, c.plural, c.n, c.n), c.expected) << c.lang << " " << c.n;
  }
  l::SetLanguage("afrikaans");
  // Afrikaans is translated only in part: "Main page" is among its 27 texts, while "Router
  // commands" is not and comes back in English in the same selection.
  EXPECT_NE(tr("Main page"), "Main page");
  EXPECT_EQ(tr("Router commands"), "Router commands");
}

TEST(LanguageTables, OnlyHebrewIsWrittenRightToLeft) {
  for (const auto& m : Modules()) EXPECT_EQ(m.rtl, std::string_view(m.key) == "hebrew") << m.key;
  EXPECT_FALSE(l::persian::rtl);
  // English has no row in Modules, so the loop does not reach it.
  EXPECT_FALSE(l::english::rtl);
}

// The characters of the languages' own names that are easy to lose.
TEST(LanguageTables, DisplayNamesKeepTheirUnusualCharacters) {
  // An unknown key throws from at(), while a name that is not UTF-8 is reported and becomes an
  // empty vector. That is why the callers check for empty before they take front() or back().
  auto name = [](const char* key) {
    auto cps = CodePoints(l::languages.at(key).DisplayName);
    EXPECT_TRUE(cps) << key;
    return cps.value_or(std::vector<uint32_t>{});
  };
  auto count = [](const std::vector<uint32_t>& cps, uint32_t cp) { return std::count(cps.begin(), cps.end(), cp); };

  const auto armenian = name("armenian");
  ASSERT_FALSE(armenian.empty());
  EXPECT_EQ(armenian.front(), 0x0068u);  // a Latin "h"
  // Everything after the first letter has to lie in the Armenian block, which would expose a Latin
  // look-alike further on.
  EXPECT_TRUE(std::all_of(armenian.begin() + 1, armenian.end(), [](uint32_t c) { return c >= 0x0531 && c <= 0x058F; }));

  const auto hebrew = name("hebrew");
  ASSERT_FALSE(hebrew.empty());
  EXPECT_EQ(hebrew.back(), 0x200Eu);  // left-to-right mark
  EXPECT_EQ(count(hebrew, 0x200E), 1);

  const auto ukrainian = name("ukrainian");
  EXPECT_EQ(count(ukrainian, 0x0301), 2);  // combining acute on "ї" and on "о"
  // A combining mark belongs to the character before it, so the right number of marks is not
  // enough: each must directly follow "ї" (0x0457) or "о" (0x043E). Testing i > 0 first keeps a
  // leading mark from reading before the start.
  for (size_t i = 0; i < ukrainian.size(); ++i)
    if (ukrainian[i] == 0x0301) EXPECT_TRUE(i > 0 && (ukrainian[i - 1] == 0x0457 || ukrainian[i - 1] == 0x043E));

  const auto uzbek = name("uzbek");
  EXPECT_EQ(count(uzbek, 0x02BB), 1);  // modifier letter turned comma
  // The plain apostrophe and the left quotation mark, 0x2018, look much the same on screen, so
  // their absence is checked as well as the presence of the right letter.
  EXPECT_EQ(count(uzbek, '\''), 0);
  EXPECT_EQ(count(uzbek, 0x2018), 0);
}

}  // namespace
