#ifndef CONSOLE_ROUTER_CONTROL_H
#define CONSOLE_ROUTER_CONTROL_H

// What the console's commands do to the router and what the commands page
// reads of it, in one interface. The running router's (RouterControlOfRouter)
// acts on the router context, the tunnels, the transports, the logger, the
// client context and, through console/DaemonControl.h, the daemon; tests and
// the fuzz target put a double in its place.
//
// Every operation runs on the console's thread; each value it changes is
// one that its owner stores and reads atomically or under its own lock.

#include <cstdint>
#include <string>

namespace i2p {
namespace http {

class RouterControl {
 public:
  virtual ~RouterControl() = default;

  virtual void RunPeerTest() = 0;
  virtual void ReloadTunnelsConfig() = 0;
  virtual bool AcceptsTransit() const = 0;
  virtual void SetAcceptsTransit(bool accept) = 0;
  // Seconds left of a graceful shutdown; 0 when none is under way.
  virtual int GracefulShutdownSecondsLeft() const = 0;
  virtual void StartGracefulShutdown() = 0;
  virtual void CancelGracefulShutdown() = 0;
  virtual void StopNow() = 0;
  // 0 none, 1 critical, 2 error, 3 warn, 4 info, 5 debug.
  virtual int GetLogLevel() const = 0;
  // A name already checked to be one of the six levels' names.
  virtual void SetLogLevel(const std::string& level) = 0;
  // The current language's key; empty before any selection.
  virtual std::string GetLanguage() const = 0;
  virtual void SetLanguage(const std::string& language) = 0;
  virtual uint32_t GetMaxTransitTunnels() const = 0;
  virtual void SetMaxTransitTunnels(uint32_t limit) = 0;

  // The local destinations, by their identity hash in base32 (without
  // ".b32.i2p"; text that does not decode finds none).
  enum class Outcome { eNoDestination, eDone, eNotFound };
  // Closes the stream with that receive id (no stream has one beyond 32
  // bits: cut short, such an id would name another).
  virtual Outcome CloseStream(const std::string& b32, uint64_t streamID) = 0;
  // Expires the lease set the destination holds for the remote destination
  // lease (its identity hash in base32).
  virtual Outcome ExpireLeaseSet(const std::string& b32, const std::string& lease) = 0;
  // The destination's full identity in I2P Base64; false when there is no
  // such destination.
  virtual bool GetDestinationBase64(const std::string& b32, std::string& base64) const = 0;
  // text signed with the destination's signing key, in I2P Base64; empty
  // when there is no such destination.
  virtual std::string SignAsDestination(const std::string& b32, const std::string& text) const = 0;
};

// The running router's control, for the console's thread.
RouterControl& RouterControlOfRouter();

}  // namespace http
}  // namespace i2p

#endif
