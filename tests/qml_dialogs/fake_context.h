// A QML engine dressed as the client's: the native types, the image
// provider, the chat and share-list models, the global values, and QML
// fakes (tests/qml_dialogs/fakes) in place of the host, the settings, the
// controller and the device objects, so that every view loads without a
// server, a camera or a sound card. The fakes carry only names the native
// objects have; a view that needs more needs it of the native object first.
#pragma once

class QQmlEngine;
class QObject;

// Publishes everything on engine's root context; the fakes are owned by
// engine. Returns the fakes' holder (properties qmlManager, settings,
// myOstrel, audioIO, videoIn), null when it did not load.
QObject *publishFakes(QQmlEngine *engine);
