// Qt Quick Test of the main view's parts: the tile layout, the panel
// placement, the dial pad and the text rules, with the controller, the host
// and the models replaced by stand-ins (the real participant model).
#include "fake_controller.h"

#include "CMyOstrel.h"
#include "MessageLogModel.h"
#include "MyImageProvider.h"
#include "MyVideoItem.h"
#include "ParticipantListModel.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <cstdio>
#include <cstdlib>

namespace {

// Any warning of a view (a binding that fails, a type that does not load)
// fails the run: the views must load and run clean.
QtMessageHandler previousHandler = nullptr;
QStringList viewWarnings;

void recordViewWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg &&
        (message.contains(QLatin1String(".qml")) || message.contains(QLatin1String(".js"))))
        viewWarnings << message;
    previousHandler(type, context, message);
}

} // namespace

class Setup : public QObject {
    Q_OBJECT
public slots:
    void cleanupTestCase()
    {
        if (viewWarnings.isEmpty())
            return;
        std::fprintf(stderr, "FAIL: %d warnings of the views, the first: %s\n", int(viewWarnings.size()),
                     qPrintable(viewWarnings.first()));
        std::fflush(stderr);
        std::_Exit(1);
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // Each test file gets its own engine: the handler goes in once, or it
        // would hand every message on to itself.
        if (!previousHandler)
            previousHandler = qInstallMessageHandler(recordViewWarnings);
        qmlRegisterUncreatableType<CMyOstrel>("CMyOstrel", 1, 0, "CMyOstrel", QStringLiteral("not creatable"));
        qmlRegisterType<MyVideoItem>("MyVideo", 1, 0, "MyVideoItem");
        engine->addImageProvider(QStringLiteral("myimageprovider"), new MyImageProvider());
        QQmlContext *c = engine->rootContext();
        auto *ostrel = new FakeOstrel(engine);
        auto *host = new FakeHost(engine);
        auto *participants = new ParticipantListModel(engine);
        auto *log = new MessageLogModel(engine);
        c->setContextProperty(QStringLiteral("MyOstrel"), ostrel);
        c->setContextProperty(QStringLiteral("QMLManager"), host);
        c->setContextProperty(QStringLiteral("ParticipantListModel"), participants);
        c->setContextProperty(QStringLiteral("MessageLogModel"), log);
        c->setContextProperty(QStringLiteral("moderator"), 5);
        c->setContextProperty(QStringLiteral("enabledRecord"), false);
        c->setContextProperty(QStringLiteral("allowSip"), true);
        c->setContextProperty(QStringLiteral("TouchUi"), false);
        c->setContextProperty(QStringLiteral("HITBOX_WORKAROUND"), false);
        c->setContextProperty(QStringLiteral("IMAGE_SCALE"), 1.0);
        c->setContextProperty(QStringLiteral("SCREEN_SCALE"), 1.0);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(qml_views, Setup)

#include "qml_views_test.moc"
