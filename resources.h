#pragma once

#include <QtGlobal>

// The compiled-in resource trees register themselves before main; these
// register them again, which changes nothing when they already are. Only for
// targets that link korvalin_resources.
inline void initQmlResources()
{
    Q_INIT_RESOURCE(qml);
    Q_INIT_RESOURCE(icons);
}

inline void initSoundResources() { Q_INIT_RESOURCE(sounds); }

// The graphical-effects QML module comes installed with Qt; there is no tree
// of our own to register.
inline void initGraphicalEffectsResources() { }
