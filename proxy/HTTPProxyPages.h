#ifndef PROXY_HTTP_PROXY_PAGES_H
#define PROXY_HTTP_PROXY_PAGES_H

// The HTTP proxy's own pages: what a browser sees when the proxy answers a
// request itself. Every page is an HTML document answered with status 500,
// errors and information alike, so that no browser or cache takes it for
// the site's own page. Fixed texts pass through the translations; text that
// came with the request is HTML-escaped where it is written.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace i2p {
namespace proxy {

// The head element every page shares: viewport, title, style.
extern const std::string_view pageHead;
// Jump service name -> the URL prefix that a host name is appended to.
extern const std::map<std::string, std::string> jumpservices;
// The jump services' names in the order the host-not-found page lists them.
extern const std::vector<std::string> jumporder;

// "&", "<", ">" and the double quote as HTML entities.
std::string EscapeHTML(std::string_view text);

// Page contents. title and description are inserted as they are: callers
// translate their fixed texts and escape what came from the request.
std::string GenericProxyErrorContent(std::string_view title, std::string_view description);
std::string GenericProxyInfoContent(std::string_view title, std::string_view description);
// Lists one jump-service link per service of jumporder; host is escaped here.
std::string HostNotFoundContent(std::string_view host);

// The whole HTTP response carrying content: status 500, HTML, the
// connection closed after it.
std::string ProxyPageResponse(std::string_view content);

}  // namespace proxy
}  // namespace i2p

#endif
