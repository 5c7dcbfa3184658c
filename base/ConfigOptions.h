#ifndef BASE_CONFIG_OPTIONS_H
#define BASE_CONFIG_OPTIONS_H

// The option table itself. Only the configuration code includes this: the rest
// of the router reads options through base/Config.h.

#include <boost/program_options/options_description.hpp>

namespace i2p {
namespace config {

// Adds every section of the router's options, in help order, to `all`.
void AddOptionSections(boost::program_options::options_description& all);

}  // namespace config
}  // namespace i2p

#endif
