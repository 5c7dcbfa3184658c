// Boost.Asio's TLS streams compiled once (see base/AsioLibrary.cpp); here,
// where the build links OpenSSL's TLS library.
#include <boost/asio/ssl/impl/src.hpp>
