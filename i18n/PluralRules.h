#ifndef I18N_PLURAL_RULES_H
#define I18N_PLURAL_RULES_H

// The plural rules the language modules share: the index of a counted
// phrase's form for the count n. n % k truncates, so it has the sign of n;
// the callers pass counts of 0 and more. Conditions are tried in order.

namespace i2p {
namespace i18n {
namespace rules {

// One form for every count (Chinese).
inline int Single(int) { return 0; }

// "one" for exactly 1, "other" for the rest, 0 included (English, German, ...).
inline int OneOther(int n) { return n == 1 ? 0 : 1; }

// "one" for 0 and 1, "other" for the rest (Filipino, Persian, Uzbek).
inline int ZeroOneOther(int n) { return n <= 1 ? 0 : 1; }

// 1; 2 to 4; the rest. n itself, not its last digit (Czech).
inline int OneFewOtherCzech(int n) { return n == 1 ? 0 : (n >= 2 && n <= 4) ? 1 : 2; }

// By n % 100: 1; 2 (the dual); 3 and 4; the rest (Hebrew).
inline int OneTwoFewOtherHebrew(int n) {
  const int m = n % 100;
  return m == 1 ? 0 : m == 2 ? 1 : (m == 3 || m == 4) ? 2 : 3;
}

// Last digit 2 to 4 outside the teens.
inline bool FewSlavic(int n) {
  const int d = n % 10, m = n % 100;
  return d >= 2 && d <= 4 && (m < 10 || m >= 20);
}

// 1; 2-4, 22-24, ...; the rest, 21 included (Polish).
inline int OneFewManyPolish(int n) { return n == 1 ? 0 : FewSlavic(n) ? 1 : 2; }

// 1, 21, 101, ... but not 11; 2-4, 22-24, ...; the rest (Russian, Ukrainian).
inline int OneFewManyEastSlavic(int n) { return (n % 10 == 1 && n % 100 != 11) ? 0 : FewSlavic(n) ? 1 : 2; }

}  // namespace rules
}  // namespace i18n
}  // namespace i2p

#endif
