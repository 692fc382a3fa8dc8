#pragma once

// Fills the process-wide colour-conversion lookup tables that every converter
// reads; called once by main before the application object exists. Calling
// it again writes the same values.
void initColorTables();
