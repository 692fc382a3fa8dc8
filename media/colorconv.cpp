#include "colorconv.h"

void initColorTables() {}
