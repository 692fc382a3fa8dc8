// What every window system shares: the stacking rule the sharer uses to
// find what covers a shared window.
#include "windowsystem.h"

#include <algorithm>

std::vector<WsTopLevel> WindowSystem::windowsAbove(const WsWindow &w)
{
    std::vector<WsTopLevel> above;
    bool found = w.isWholeScreen();
    for (const WsTopLevel &t : topLevels()) {
        if (found && t.viewable && !t.rect.isEmpty())
            above.push_back(t);
        if (t.window.xid == w.xid && !w.isWholeScreen())
            found = true;
    }
    std::reverse(above.begin(), above.end());
    return above;
}
