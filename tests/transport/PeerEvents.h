#ifndef TESTS_TRANSPORT_PEER_EVENTS_H
#define TESTS_TRANSPORT_PEER_EVENTS_H

// The Python peers print one JSON object per step and per block received;
// these read them back.

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

#include "common/Subprocess.h"

namespace peerevents {

using Event = boost::property_tree::ptree;

std::vector<Event> Parse(const std::string& out);
// The first event of that name whose key (when given) has value.
const Event* Find(const std::vector<Event>& events, const std::string& event, const std::string& key = "",
                  const std::string& value = "");
size_t Count(const std::vector<Event>& events, const std::string& event, const std::string& key = "",
             const std::string& value = "");
// The peer could not run here: no python3, a module or an ML-KEM size it
// needs is missing.
bool Unavailable(const testutil::ProcessResult& res);

}  // namespace peerevents

#endif
