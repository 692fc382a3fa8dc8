// What the QML user interface needs of the native objects here: the QML
// types "MyVideo" 1.0 MyVideoItem and "RenderTimer" 1.0 RenderTimer, the
// image provider "myimageprovider", and the process-wide context objects
// "MessageLogModel" and "AppListModel" (created on first use, never
// deleted). With KORVALIN_TEST_HOOKS set it also opens the test socket
// (TestHooks.h).
#pragma once

class AppListModel;
class MessageLogModel;
class QQmlEngine;

// Once, on the GUI thread, before the first view is loaded into engine.
void registerUiObjects(QQmlEngine *engine);

// The one chat log and the one shareable-window list.
MessageLogModel *messageLogModel();
AppListModel *appListModel();
