/*
 * Publishes the native types and shared models to a QML engine, then passes that engine to the
 * stored hook, which therefore finds both context properties in place.
 */
#include "UiRegistration.h"

#include "AppListModel.h"
#include "MessageLogModel.h"
#include "MyImageProvider.h"
#include "MyVideoItem.h"
#include "RenderTimer.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

namespace {
UiEngineHook engineHook = nullptr;
}

void setUiEngineHook(UiEngineHook hook) { engineHook = hook; }

MessageLogModel *messageLogModel()
{
    static MessageLogModel *model = new MessageLogModel();
    return model;
}

AppListModel *appListModel()
{
    static AppListModel *model = new AppListModel();
    return model;
}

void registerUiObjects(QQmlEngine *engine)
{
    qmlRegisterType<MyVideoItem>("MyVideo", 1, 0, "MyVideoItem");
    qmlRegisterType<RenderTimer>("RenderTimer", 1, 0, "RenderTimer");
    // QML types are registered for the whole process, so they need no engine; the rest does.
    if (!engine)
        return;
    // The engine takes ownership of the provider, so each engine gets a new one.
    engine->addImageProvider(QStringLiteral("myimageprovider"), new MyImageProvider());
    QQmlContext *context = engine->rootContext();
    context->setContextProperty(QStringLiteral("AppListModel"), appListModel());
    context->setContextProperty(QStringLiteral("MessageLogModel"), messageLogModel());
    if (engineHook)
        engineHook(engine);
}
