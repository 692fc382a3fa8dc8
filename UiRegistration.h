// What the QML user interface needs of the native objects here: the QML
// types "MyVideo" 1.0 MyVideoItem and "RenderTimer" 1.0 RenderTimer, the
// image provider "myimageprovider", and the process-wide context objects
// "MessageLogModel" and "AppListModel" (created on first use, never
// deleted). Then it hands the engine to the hook a program set: the client
// program's opens the test socket when KORVALIN_TEST_HOOKS is set
// (TestHooks.h), which is not part of this library.
#pragma once

class AppListModel;
class MessageLogModel;
class QQmlEngine;

// Once, on the GUI thread, before the first view is loaded into engine.
void registerUiObjects(QQmlEngine *engine);

// Called by registerUiObjects with every engine it set up; set once at
// start-up, before the first view. Null: nothing more.
using UiEngineHook = void (*)(QQmlEngine *engine);
void setUiEngineHook(UiEngineHook hook);

// The one chat log and the one shareable-window list.
MessageLogModel *messageLogModel();
AppListModel *appListModel();
