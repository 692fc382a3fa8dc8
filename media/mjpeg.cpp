#include "mjpeg.h"

void initDecoderTables() {}
