#ifndef TESTS_TOOLS_HARNESS_DESTINATIONS_H
#define TESTS_TOOLS_HARNESS_DESTINATIONS_H

// Client destinations that a test asks the harness to run (with its
// tunnels, VANTRO_HARNESS_TUNNELS), started before "Harness: Running".
//
// VANTRO_HARNESS_DESTINATIONS=FILE names a file with one destination per
// line: the path of its key file (made with new keys when missing), then
// name=value destination options separated by spaces; a line may start with
// "public" to publish the lease set. Each destination logs
// "HarnessDestinations: Started <b32>.b32.i2p", and one with an encrypted
// lease set also "HarnessDestinations: B33 <b33>.b32.i2p".
//
// VANTRO_HARNESS_DEST_LOOKUP holds b32 or b33 addresses separated by commas.
// Every destination looks each one up once it is ready and logs
// "HarnessDestinations: <address> found by <its b32>" or
// "HarnessDestinations: <address> not found by <its b32>".

namespace harness {

// Call after the tunnels run; nothing when the variable is unset.
void StartDestinations();
// Call before the tunnels stop.
void StopDestinations();

}  // namespace harness

#endif
