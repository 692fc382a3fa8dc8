/*
 * Prepares one QML engine so that the client's views can resolve the names they expect. Types and
 * the import path come first, then plain values on the root context, then the objects made from
 * Fakes.qml, and last the participant model. The order matters because Fakes.qml is created in the
 * same root context and can see only what has been set by then.
 */
#include "fake_context.h"

#include "CMyOstrel.h"
#include "MySettings.h"
#include "ParticipantListModel.h"
#include "UiRegistration.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

QObject *publishFakes(QQmlEngine *engine)
{
    // The host registers the controller's type with its enumerations; the
    // dialogs read the reject reasons from it.
    static bool registered = false;
    // QML type registration holds for the whole process, while this function runs once for each
    // engine, so a second engine skips this block but still gets everything below.
    if (!registered) {
        registered = true;
        qmlRegisterUncreatableType<CMyOstrel>("CMyOstrel", 1, 0, "CMyOstrel",
                                              QStringLiteral("qmlRegisterUncreatableType: CMyOstrel can't be created"));
    }
    registerUiObjects(engine);
    engine->addImportPath(QStringLiteral("qrc:/imports"));

    QQmlContext *context = engine->rootContext();
    context->setContextProperty(QStringLiteral("IMAGE_SCALE"), 1.0);
    context->setContextProperty(QStringLiteral("SCREEN_SCALE"), 1.0);
    context->setContextProperty(QStringLiteral("ApplicationVersion"), QStringLiteral("4.1.2"));
    context->setContextProperty(QStringLiteral("SvnRevision"), QStringLiteral("r1615"));
    context->setContextProperty(QStringLiteral("enabledRecord"), false);
    context->setContextProperty(QStringLiteral("defaultDB_URL"), QString::fromLatin1(MySettings::defaultDatabaseUrl()));
    context->setContextProperty(QStringLiteral("TouchUi"), false);
    context->setContextProperty(QStringLiteral("HITBOX_WORKAROUND"), false);
    context->setContextProperty(QStringLiteral("moderator"), 3);
    context->setContextProperty(QStringLiteral("MAX_NUM_VIDEO_ITEMS"), 18);
    context->setContextProperty(QStringLiteral("allowSip"), false);

    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/fakes/Fakes.qml")));
    QObject *fakes = component.create();
    // On failure the plain values above stay set, but none of the object names below are
    // published.
    if (!fakes) {
        qCritical().noquote() << "the fakes did not load:" << component.errorString();
        return nullptr;
    }
    // The garbage collector must not delete the holder; as a child of the engine it lives until
    // the engine goes.
    QQmlEngine::setObjectOwnership(fakes, QQmlEngine::CppOwnership);
    fakes->setParent(engine);
    const struct {
        const char *context;
        const char *fake;
    } names[] = {
        {"QMLManager", "qmlManager"}, {"Settings", "settings"}, {"MyOstrel", "myOstrel"},
        {"AudioIO", "audioIO"},       {"VideoIn", "videoIn"},
    };
    // For example, QMLManager becomes the object in the holder's qmlManager property. A missing or
    // mistyped property gives a null pointer here without an error.
    for (const auto &n : names)
        context->setContextProperty(QString::fromLatin1(n.context), fakes->property(n.fake).value<QObject *>());
    context->setContextProperty(QStringLiteral("Fakes"), fakes);
    // The participant model is the real one, with the user as its one row.
    auto *participants = new ParticipantListModel(engine);
    participants->addParticipant(0, QStringLiteral("Ann/ann@example.org"), 100);
    context->setContextProperty(QStringLiteral("ParticipantListModel"), participants);
    return fakes;
}
