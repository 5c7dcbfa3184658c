#ifndef PROXY_HTTP_ADDRESS_HELPER_H
#define PROXY_HTTP_ADDRESS_HELPER_H

// Address-helper links: a link to a path on an overlay name whose query
// carries "i2paddresshelper=<destination>" introduces that name to the
// reader's address book. This is the part apart from any socket: finding
// and taking the parameter out of the URL, and whether its value has the
// form of a destination. What the proxy does with it (the confirmation
// pages) is in the connection handler (HTTPProxy.cpp).

#include <string>
#include <string_view>

#include "base/HTTP.h"

namespace i2p {
namespace proxy {

// The query parameter that carries the destination, and the one that asks
// to replace a binding that exists ("update=true").
constexpr std::string_view ADDRESS_HELPER_KEY = "i2paddresshelper";
constexpr std::string_view ADDRESS_HELPER_UPDATE = "update=true";

// A base64 destination of the overlay's alphabet with only "=" after the
// first "=", or a name ending in ".b32.i2p" whose part before it is base32;
// an empty value passes.
bool VerifyAddressHelper(std::string_view jump);

// true when url's query holds a well-formed helper parameter: jump is then
// its percent-decoded value, confirm whether "update=true" came with it,
// and both parameters are gone from the query (which url no longer has when
// nothing else was in it). A malformed value is logged and leaves url as it
// was (false): the request is then an ordinary one.
bool ExtractAddressHelper(i2p::http::URL& url, std::string& jump, bool& confirm);

}  // namespace proxy
}  // namespace i2p

#endif
