// Every view and dialog of the client loads into the root view with the
// fakes and runs for a moment without a single QML warning: a misspelt
// property, a binding to a name the host does not publish, a binding loop
// or a missing image each show up as a warning, and here as a failure.
#include "fake_context.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QMutex>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>

namespace {

QMutex messagesMutex;
QStringList messages;
QtMessageHandler previousHandler = nullptr;

void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        QMutexLocker lock(&messagesMutex);
        messages << QStringLiteral("%1:%2: %3")
                        .arg(QString::fromUtf8(context.file ? context.file : "?"))
                        .arg(context.line)
                        .arg(text);
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

QStringList takeMessages()
{
    QMutexLocker lock(&messagesMutex);
    QStringList taken = messages;
    messages.clear();
    return taken;
}

// Passes when no warning came since the last look; lists them otherwise.
::testing::AssertionResult noWarnings()
{
    const QStringList taken = takeMessages();
    if (taken.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "QML warnings:\n" << taken.join(QLatin1Char('\n')).toStdString();
}

bool waitFor(const std::function<bool()> &cond, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void runFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Parameters that make a view show its full form rather than its empty one.
QVariantMap parametersFor(const QString &file)
{
    if (file == QLatin1String("PopUpCalling.qml"))
        return {{QStringLiteral("callee"), QStringLiteral("Bert/bert@example.org")}, {QStringLiteral("retry"), true}};
    if (file == QLatin1String("PopUpInvite.qml"))
        return {{QStringLiteral("caller"), QStringLiteral("Bert/bert@example.org")}};
    if (file == QLatin1String("PopUpBuddyAdd.qml"))
        return {{QStringLiteral("buddy_email"), QStringLiteral("bert@example.org")},
                {QStringLiteral("buddy_name"), QStringLiteral("Bert")},
                {QStringLiteral("buddy_company"), QStringLiteral("<b>Acme</b>")},
                {QStringLiteral("buddy_country"), QStringLiteral("DE")}};
    if (file == QLatin1String("PopUp.qml"))
        return {{QStringLiteral("caption"), QStringLiteral("Caption")},
                {QStringLiteral("body"), QStringLiteral("A body")},
                {QStringLiteral("buttonText2"), QStringLiteral("Cancel")},
                {QStringLiteral("linkText"), QStringLiteral("a link")},
                {QStringLiteral("linkedView"), QStringLiteral("PopUpLogin.qml")}};
    if (file == QLatin1String("PopUpLogin.qml"))
        return {{QStringLiteral("showRegister"), true}};
    return {};
}

class ViewsLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        takeMessages();
        view = new QQuickView();
        fakes = publishFakes(view->engine());
        ASSERT_NE(fakes, nullptr);
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setSource(QUrl(QStringLiteral("qrc:///qml/manager.qml")));
        view->resize(960, 640);
        view->show();
        ASSERT_TRUE(view->rootObject()) << view->errors().size();
        container = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("viewContainer"));
        ASSERT_NE(container, nullptr);
        ASSERT_TRUE(waitFor([&] { return view->isExposed(); }));
    }
    void TearDown() override
    {
        delete view;
        runFor(50);
    }

    QQuickView *view = nullptr;
    QObject *fakes = nullptr;
    QQuickItem *container = nullptr;
};

TEST_F(ViewsLoad, TheRootViewLoadsWithoutWarnings)
{
    runFor(300);
    EXPECT_TRUE(noWarnings());
}

TEST_F(ViewsLoad, EveryViewAndDialogLoadsAndRunsWithoutWarnings)
{
    const QStringList files =
        QDir(QStringLiteral(":/qml")).entryList({QStringLiteral("*.qml")}, QDir::Files, QDir::Name);
    ASSERT_GT(files.size(), 10);
    for (const QString &file : files) {
        if (file == QLatin1String("manager.qml"))
            continue;
        SCOPED_TRACE(file.toStdString());
        const int before = container->childItems().size();
        QMetaObject::invokeMethod(view->rootObject(), "loadView", Q_ARG(QVariant, file),
                                  Q_ARG(QVariant, parametersFor(file)), Q_ARG(QVariant, QVariant()));
        EXPECT_TRUE(waitFor([&] { return container->childItems().size() > before; }, 20000)) << "nothing was created";
        // Long enough for the fades, the first layout passes and short timers.
        runFor(400);
        EXPECT_TRUE(noWarnings());
        for (QQuickItem *item : container->childItems())
            delete item;
        runFor(50);
        EXPECT_TRUE(noWarnings()) << "while going away";
    }
}

struct QuitCase {
    const char *name;
    bool doQuit;
    bool restartOnQuit;
    bool goesByItself; // closed by its button, else destroyed with the view
    bool quits;
    bool restarts;
};

// A message opened with doQuit ends the program when it goes away, asking
// for a restart first with restartOnQuit; without doQuit neither happens,
// nor when it only goes down with the view.
TEST_F(ViewsLoad, AMessageWithDoQuitEndsTheProgramWhenItGoes)
{
    const QuitCase cases[] = {
        {"plain message", false, false, true, false, false},
        {"restart without doQuit", false, true, true, false, false},
        {"doQuit", true, false, true, true, false},
        {"doQuit and restartOnQuit", true, true, true, true, true},
        // The program ends for another reason while the message is open.
        {"doQuit, gone with the view", true, true, false, false, false},
    };
    QObject *host = fakes->property("qmlManager").value<QObject *>();
    ASSERT_NE(host, nullptr);
    for (const QuitCase &c : cases) {
        SCOPED_TRACE(c.name);
        QMetaObject::invokeMethod(host, "reset");
        QSignalSpy quits(view->engine(), &QQmlEngine::quit);
        const int before = container->childItems().size();
        const QVariantMap parameters{{QStringLiteral("body"), QStringLiteral("Bye")},
                                     {QStringLiteral("doQuit"), c.doQuit},
                                     {QStringLiteral("restartOnQuit"), c.restartOnQuit}};
        QMetaObject::invokeMethod(view->rootObject(), "loadView", Q_ARG(QVariant, QStringLiteral("PopUp.qml")),
                                  Q_ARG(QVariant, parameters), Q_ARG(QVariant, QVariant()));
        ASSERT_TRUE(waitFor([&] { return container->childItems().size() > before; }));
        QPointer<QQuickItem> popUp = container->childItems().last();
        runFor(200);
        EXPECT_EQ(quits.count(), 0) << "nothing ends while the message is open";
        if (c.goesByItself)
            QMetaObject::invokeMethod(popUp, "accepted");
        else
            delete popUp.data();
        ASSERT_TRUE(waitFor([&] { return popUp.isNull(); }));
        QVariant restarts;
        QMetaObject::invokeMethod(host, "count", Q_RETURN_ARG(QVariant, restarts),
                                  Q_ARG(QVariant, QStringLiteral("restartApplication")));
        EXPECT_EQ(quits.count(), c.quits ? 1 : 0);
        EXPECT_EQ(restarts.toInt(), c.restarts ? 1 : 0);
    }
    EXPECT_TRUE(noWarnings());
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    previousHandler = qInstallMessageHandler(recordWarnings);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
