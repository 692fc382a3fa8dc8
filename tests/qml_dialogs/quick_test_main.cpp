// The Qt Quick tests of the dialogs run in engines dressed as the client's,
// with the fakes in place of the host, the settings and the controller.
#include "fake_context.h"

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *engine) { publishFakes(engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(qml_dialogs, Setup)

#include "quick_test_main.moc"
