/*
 * Builds the status line by appending " LABEL: value" to "DATA" in a fixed order, for example
 * "DATA NICKNAME: a STARTING: false". Unset ports and hosts are written as "not_set", so no field
 * is left without a value for them.
 */
#include "protocols/bob/BOBStatus.h"

namespace i2p {
namespace client {

namespace {

std::string_view Flag(bool on) { return on ? "true" : "false"; }

// Port 0 stands for unset, so it is not printed as a number.
std::string Port(uint16_t port) { return port ? std::to_string(port) : "not_set"; }

std::string_view Host(std::string_view host) { return host.empty() ? "not_set" : host; }

}  // namespace

std::string BuildBOBStatusLine(const BOBStatusFields& f) {
  std::string line = "DATA";
  auto add = [&line](std::string_view label, std::string_view value) {
    line.append(" ").append(label).append(": ").append(value);
  };
  add("NICKNAME", f.nickname);
  add("STARTING", Flag(f.starting));
  add("RUNNING", Flag(f.running));
  // BOBStatusFields has no value for this; the label keeps its place with a constant.
  add("STOPPING", Flag(false));
  add("KEYS", Flag(f.keys));
  add("QUIET", Flag(f.quiet));
  add("INPORT", Port(f.inport));
  add("INHOST", Host(f.inhost));
  add("OUTPORT", Port(f.outport));
  add("OUTHOST", Host(f.outhost));
  add("PROXYTYPE", f.proxyType);
  add("PROXYSTART", Flag(f.proxyStart));
  return line;
}

}  // namespace client
}  // namespace i2p
