#ifndef CONSOLE_PAGE_FRAME_H
#define CONSOLE_PAGE_FRAME_H

// The frame of every console page: the document head with its styles, the
// header and the menu (ShowPageHead), the closing tags (ShowPageTail), and
// the one-line error of a page (ShowError). Styles are the built-in sheet,
// or a sheet "webconsole/<name>.css" of the data folder, which is read again
// at every page so that an edited file shows at the next page load. All of
// it runs on the console's thread.

#include <ostream>
#include <string>
#include <string_view>

namespace i2p {
namespace http {

// What the menu shows besides its fixed entries.
struct MenuFacts {
  bool floodfill = false;      // the lease sets entry
  bool transit = false;        // the transit tunnels entry: accepted, or some exist
  bool samBridge = false;      // the SAM sessions entry
};

// Everything the head is written from, apart from the styles.
struct PageHeadFacts {
  std::string webroot = "/";
  std::string theme = "light";
  std::string languageCode = "en";  // the lang attribute
  bool rtl = false;
  MenuFacts menu;
};

// http.webroot: the start of every link and form action the console writes.
std::string Webroot();

// Reads "webconsole/<name>.css" of the data folder into the external style
// sheet; a missing or unreadable file empties it, and the built-in sheet is
// used.
void LoadExtCSS(const std::string& name = "style");
// The external sheet when one is loaded, else the built-in one.
void GetStyles(std::ostream& s);

// The head and menu of the running router's page.
void ShowPageHead(std::ostream& s);
// The same from given facts; the styles are the ones loaded last.
void WritePageHead(std::ostream& s, const PageHeadFacts& facts);
void ShowPageTail(std::ostream& s);
void ShowError(std::ostream& s, std::string_view message);

}  // namespace http
}  // namespace i2p

#endif
