#ifndef DESTINATION_STREAMING_H
#define DESTINATION_STREAMING_H

// The streaming protocol: packets and send buffers (StreamingPacket.h),
// streams (Stream.h) and the streaming endpoint of a destination port
// (StreamingDestination.h), and the length of their waits in seconds
// (StreamingWaits.h).

#include "destination/Stream.h"
#include "destination/StreamingDestination.h"
#include "destination/StreamingPacket.h"
#include "destination/StreamingWaits.h"

#endif
