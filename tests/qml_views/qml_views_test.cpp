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

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        qmlRegisterUncreatableType<CMyOstrel>("CMyOstrel", 1, 0, "CMyOstrel", QStringLiteral("not creatable"));
        qmlRegisterType<MyVideoItem>("MyVideo", 1, 0, "MyVideoItem");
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
