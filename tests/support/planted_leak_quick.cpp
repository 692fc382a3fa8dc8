// A Qt Quick window that draws (fonts, GL, the QML engine: everything the
// suppressions cover) and then loses a block of ours. Run with the suite's
// suppressions, the leak check must still report that block: the
// suppressions name system libraries only and hide nothing of ours.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QString>
#include <QTimer>

// Where the block's address passes through: a store the compiler must
// make, so the allocation cannot be optimised away.
static void *volatile g_lastBlock;

static __attribute__((noinline)) void korvalin_planted_leak()
{
    g_lastBlock = new QString(QStringLiteral("planted"));
    // The only pointer to the block is dropped on purpose.
    g_lastBlock = nullptr;
}

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(
        QUrl(QStringLiteral("data:text/plain,import QtQuick 2.12; Rectangle { width: 200; height: 80; "
                            "color: \"steelblue\"; Text { anchors.centerIn: parent; text: \"planted\" } }")));
    if (view.status() != QQuickView::Ready) {
        fprintf(stderr, "korvalin_test_planted_leak: the scene did not load\n");
        return 2;
    }
    // Ends once the scene has been drawn: the GL and font stacks are loaded.
    QObject::connect(&view, &QQuickWindow::frameSwapped, &app, [&] {
        korvalin_planted_leak();
        QTimer::singleShot(0, &app, &QGuiApplication::quit);
    });
    view.show();
    return app.exec();
}
