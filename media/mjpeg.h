#pragma once

// Fills the process-wide tables of the camera's MJPEG decoder; called once by
// main next to initColorTables.
void initDecoderTables();
