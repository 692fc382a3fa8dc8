#include "MyApp.h"
#include "MySettings.h"
#include "QMLManager.h"
#include "TestHooks.h"
#include "UrlHandler.h"
#include "colorconv.h"
#include "globals.h"
#include "messageHandler.h"
#include "mjpeg.h"
#include "resources.h"
#include "shellquit.h"

#include <QAction>
#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstring>

namespace {

const QString separator = QStringLiteral(" ,;, ");

// The arguments after the program name joined with " ,;, "; empty for none
// and for a lone "-m". An argument that itself holds the separator is
// dropped: it would become several switches of its own.
//
// The value after "-p" is copied and overwritten in place at once, so that
// other users cannot read the password in the process's command line.
QString joinedCommandLine(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "-m") == 0)
        return QString();
    QStringList parts;
    for (int i = 1; i < argc; ++i) {
        const QString part = QString::fromUtf8(argv[i]);
        if (i > 1 && std::strcmp(argv[i - 1], "-p") == 0)
            std::memset(argv[i], 'x', std::strlen(argv[i]));
        if (part.contains(separator)) {
            std::fprintf(stderr, "Korvalin: an argument holding \" ,;, \" is ignored\n");
            continue;
        }
        parts << part;
    }
    return parts.join(separator);
}

} // namespace

int main(int argc, char **argv)
{
    initQmlResources();
    initSoundResources();
    initGraphicalEffectsResources();

    // Read before the application object copies the arguments.
    auto *message = new QString(joinedCommandLine(argc, argv));

    initColorTables();
    initDecoderTables();

    application = new MyApp(argc, argv);
    application->setQuitOnLastWindowClosed(false);

    previousMessageHandler = qInstallMessageHandler(messageHandler);

    if (application->isRunning()) {
        application->sendMessage(*message, 10000);
        delete message;
        return 0;
    }

    QCoreApplication::setOrganizationName(QStringLiteral("Korvalin"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvalin.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvalin"));

    settings = new MySettings();
    settings->load();

    auto *translator = new QTranslator();
    translator->load(QStringLiteral("lang_") + settings->language, QCoreApplication::applicationDirPath());
    QCoreApplication::installTranslator(translator);

    setupNetwork();

    startMinimized = argc == 2 && std::strcmp(argv[1], "-m") == 0;

    auto *tray = new QSystemTrayIcon(QIcon(QStringLiteral(":/icons/icon32.png")));
    tray->setToolTip(QStringLiteral("Korvalin"));
    if (QSystemTrayIcon::isSystemTrayAvailable())
        tray->show();
    if (QSystemTrayIcon::supportsMessages())
        trayIcon = tray;

    installTestHooks();
    qmlManager = new QMLManager();

    QObject::connect(tray, SIGNAL(messageClicked()), qmlManager, SLOT(restoreWindow()));
    QObject::connect(tray, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), qmlManager,
                     SLOT(restoreWindow(QSystemTrayIcon::ActivationReason)));
    QObject::connect(application, SIGNAL(messageReceived(const QString &)), qmlManager,
                     SLOT(handleMessage(const QString &)));

    auto *menu = new QMenu();
    QAction *restore = menu->addAction(QObject::tr("&Korvalin"));
    QObject::connect(restore, SIGNAL(triggered()), qmlManager, SLOT(restoreWindow()));
    QAction *quit = menu->addAction(QObject::tr("&Quit"));
    QObject::connect(quit, SIGNAL(triggered()), application, SLOT(quit()));
    tray->setContextMenu(menu);

    urlHandler = new UrlHandler();

    if (!message->isEmpty())
        qmlManager->handleMessage(*message);

    if (!qmlManager->isLight())
        QTimer::singleShot(1, settings, SLOT(startLogin()));

    // A session that ends or a kill quits like the tray's Quit: the
    // settings are saved and everything is cleaned up.
    installTerminationHandler([] { QCoreApplication::quit(); });

    const int exitCode = application->exec();

    if (application->restartOnQuit) {
        qDebug().noquote() << "RESTARTING" << argv[0] << QMLManager::maskedForLog(application->restartArguments);
        QProcess::startDetached(QCoreApplication::applicationFilePath(), application->restartArguments);
    }

    delete menu;
    delete tray;
    trayIcon = nullptr;
    delete translator;
    delete message;
    return exitCode;
}
