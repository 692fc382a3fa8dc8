/*
 * Defines the shared bit rate, which starts at 512 kbit/s.
 */
#include "EngineServices.h"

std::atomic<float> totalBitRate{512.0f};
