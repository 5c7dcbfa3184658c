#ifndef DESTINATION_STREAMING_H
#define DESTINATION_STREAMING_H

// The streaming protocol: packets and send buffers (StreamingPacket.h),
// streams (Stream.h) and the streaming endpoint of a destination port
// (StreamingDestination.h).

#include "destination/Stream.h"
#include "destination/StreamingDestination.h"
#include "destination/StreamingPacket.h"

#endif
