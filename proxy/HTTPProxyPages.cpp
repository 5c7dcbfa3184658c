/*
 * Builds the HTML the proxy serves in its own name, in two steps: a content function returns a
 * fragment of heading and paragraphs, and ProxyPageResponse wraps that fragment in the shared head
 * and serialises it as an HTTP response. Fragments are joined by plain concatenation, so text from
 * a request has to be escaped before it reaches Titled or ProxyPageResponse. HostNotFoundContent
 * is the exception that takes raw text, since it escapes its host itself.
 */
#include "proxy/HTTPProxyPages.h"

#include "base/HTTP.h"
#include "i18n/I18N.h"

namespace i2p {
namespace proxy {

const std::string_view pageHead =
    "<head>\r\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n"
    "  <title>vantro HTTP proxy</title>\r\n"
    "  <style type=\"text/css\">\r\n"
    "    body { font: 100%/1.5em sans-serif; margin: 0; padding: 1.5em; background: #FAFAFA; color: #103456; }\r\n"
    "    h1 { font-size: 1.7em; color: #4FD1C5; }\r\n"
    "    @media screen and (max-width: 980px) { h1 { text-align: center; } }\r\n"
    "  </style>\r\n"
    "</head>\r\n";

// The public jump services of the overlay, each with the path its lookup
// takes the requested host name after.
const std::map<std::string, std::string> jumpservices = {
    {"reg.i2p", "http://shx5vqsw7usdaunyzr2qmes2fq37oumybpudrd4jjj4e4vk4uusa.b32.i2p/jump/"},
    {"stats.i2p", "http://7tbay5p4kzeekxvyvbf6v7eauazemsnnl2aoyqhg5jzpr5eke7tq.b32.i2p/cgi-bin/jump.cgi?a="},
    {"identiguy.i2p", "http://3mzmrus2oron5fxptw7hw2puho3bnqmw2hqy7nw64dsrrjwdilva.b32.i2p/cgi-bin/query?hostname="},
    {"notbob.i2p", "http://nytzrhrjjfsutowojvxi7hphesskpqqr65wpistz6wyorn5pbbwq.b32.i2p/cgi-bin/jump.cgi?q="},
};

// The map iterates by key, which would put identiguy.i2p first, so the page order needs this
// separate list. A service added to the map alone is not shown, and a name listed here without a
// map entry is skipped.
const std::vector<std::string> jumporder = {"reg.i2p", "stats.i2p", "identiguy.i2p", "notbob.i2p"};

// One pass over the input, so the ampersands it writes are not escaped again: "a&b" becomes
// "a&amp;b". The single quote passes unchanged, so an attribute that takes the result must stand
// in double quotes, as the links of HostNotFoundContent do.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Gives error and information pages one layout: heading "Proxy error" and title "Bad link" read
// "Proxy error: Bad link".
std::string Titled(std::string_view heading, std::string_view title, std::string_view description) {
  std::string s = "<h1>";
  s += heading;
  s += ": ";
  s += title;
  s += "</h1>\r\n<p>";
  s += description;
  s += "</p>\r\n";
  return s;
}

}  // namespace

std::string GenericProxyErrorContent(std::string_view title, std::string_view description) {
  return Titled(tr("Proxy error"), title, description);
}

std::string GenericProxyInfoContent(std::string_view title, std::string_view description) {
  return Titled(tr("Proxy info"), title, description);
}

std::string HostNotFoundContent(std::string_view host) {
  const std::string escaped = EscapeHTML(host);
  std::string s = "<h1>";
  s += tr("Proxy error: Host not found");
  s += "</h1>\r\n<p>";
  s += tr("Remote host not found in router's addressbook");
  s += "</p>\r\n<p>";
  s += tr("You may try to find this host on jump services below");
  s += ":</p>\r\n<ul>\r\n";
  for (const auto& name : jumporder) {
    auto it = jumpservices.find(name);
    if (it == jumpservices.end()) continue;
    s += "  <li><a href=\"" + it->second + escaped + "\">" + name + "</a></li>\r\n";
  }
  s += "</ul>\r\n";
  return s;
}

std::string ProxyPageResponse(std::string_view content) {
  i2p::http::HTTPRes res;
  res.code = 500;
  res.add_header("Content-Type", "text/html; charset=UTF-8");
  res.add_header("Connection", "close");
  res.body = "<html>\r\n";
  res.body += pageHead;
  res.body += "<body>";
  res.body += content;
  res.body += "</body>\r\n</html>\r\n";
  return res.to_string();
}

}  // namespace proxy
}  // namespace i2p
