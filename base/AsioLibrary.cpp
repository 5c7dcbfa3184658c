// Boost.Asio's own functions, compiled once here instead of inline in every
// file that uses a socket or a timer (BOOST_ASIO_SEPARATE_COMPILATION, set
// for the whole build). Optimising and instrumenting those copies took about
// a third of the compile time of a file that uses Asio.
#include <boost/asio/impl/src.hpp>
