#include "i18n/I18N.h"

namespace i2p {
namespace i18n {

namespace {
std::string g_Language = "english";
}

// English is the only translation so far; every other name falls back to it.
void SetLanguage(const std::string& lang) {
  (void)lang;
  g_Language = "english";
}

const std::string& GetLanguage() { return g_Language; }

}  // namespace i18n
}  // namespace i2p

std::string tr(const std::string& text) { return text; }
