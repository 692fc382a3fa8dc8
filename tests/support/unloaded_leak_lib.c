/* A library that leaves a block behind: loaded and unloaded again by
 * unloaded_leak.c, as Mesa's driver is by a Qt Quick window. */
#include <stdlib.h>

void *korvalin_leave_block(void)
{
    void *p = malloc(16);
    void *volatile grown = realloc(p, 128);
    return grown;
}
