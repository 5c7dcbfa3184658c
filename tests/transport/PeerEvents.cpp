/*
 * Turns the printed output of a peer process into property trees, one per line that parses as a
 * JSON object, and searches them by event name plus, optionally, one further key. Parse comes
 * first; Find returns a pointer into the vector it was given, so that vector must outlive the
 * result and stay unchanged.
 */
#include "PeerEvents.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace peerevents {

namespace pt = boost::property_tree;

std::vector<Event> Parse(const std::string& out) {
  std::vector<Event> events;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    std::istringstream s(line);
    Event t;
    try {
      pt::read_json(s, t);
      events.push_back(t);
    } catch (const pt::json_parser_error&) {
    }
  }
  return events;
}

namespace {

bool Matches(const Event& e, const std::string& event, const std::string& key, const std::string& value) {
  // A missing key reads as "", so asking for a key with an empty value also matches events that
  // lack it.
  return e.get<std::string>("event", "") == event && (key.empty() || e.get<std::string>(key, "") == value);
}

}  // namespace

const Event* Find(const std::vector<Event>& events, const std::string& event, const std::string& key,
                  const std::string& value) {
  for (const auto& e : events)
    if (Matches(e, event, key, value)) return &e;
  return nullptr;
}

size_t Count(const std::vector<Event>& events, const std::string& event, const std::string& key,
             const std::string& value) {
  size_t n = 0;
  for (const auto& e : events) n += Matches(e, event, key, value);
  return n;
}

bool Unavailable(const testutil::ProcessResult& res) {
  // A process that did not exit, or exited with 0, counts as having run, whatever it printed.
  if (!res.exited || res.status == 0) return false;
  if (res.status == 127) return true;  // no python3
  return res.out.find("not available") != std::string::npos ||
         res.out.find("No module named") != std::string::npos || res.err.find("No module named") != std::string::npos;
}

}  // namespace peerevents
