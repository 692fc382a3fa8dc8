/*
 * Hosts the main Qt Quick window and connects it to the settings, the link handler and the call
 * controller. The constructor publishes the context properties, loads manager.qml and installs the
 * event filter. Command-line texts pass through handleMessage, which sends the link to urlHandler
 * and the login values to the settings. connectToServer creates and starts the controller, and
 * showOstrelView publishes that controller's objects before it asks for main.qml. Views and status
 * texts reach QML through the signals loadView and statusUpdate. The process-wide myOstrel is the
 * shared state: while it is set, no second controller is created and no command-line login values
 * are taken.
 */
#include "QMLManager.h"

#include "BoundedReply.h"

#include "AddressClass.h"
#include "CAudioIO.h"
#include "CMyOstrel.h"
#include "CVideoIn.h"
#include "EventFilter.h"
#include "MyApp.h"
#include "MySettings.h"
#include "PayloadCipher.h"
#include "ParticipantTable.h"
#include "UrlHandler.h"
#include "AppListModel.h"
#include "UiRegistration.h"
#include "UserNotices.h"
#include "data_collector.h"
#include "globals.h"
#include "xml.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QDebug>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QNetworkAccessManager>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QThread>
#include <QUuid>

#include <cstdio>

#ifndef KORVALIN_APP_VERSION
#define KORVALIN_APP_VERSION "unknown"
#endif
#ifndef KORVALIN_APP_REVISION
#define KORVALIN_APP_REVISION "unknown"
#endif

namespace {

// Splitting and the masked log text use the same separator, so a logged command line looks like
// the received one. For example, "-e ,;, ann" splits into "-e" and "ann".
const QString separator = QStringLiteral(" ,;, ");

// The QML's own web requests (contact list, buddy requests) go through the
// client's proxy when one is set, and their replies have the directory
// client's limits.
class ProxyNetworkFactory : public QQmlNetworkAccessManagerFactory {
public:
    // networkProxy is read when the manager is created, so a later change to it does not reach
    // managers that already exist. An empty host name means that no proxy is set, which is how
    // setupNetwork leaves it when the system names none.
    QNetworkAccessManager *create(QObject *parent) override
    {
        auto *m = new BoundedNetworkAccessManager(parent);
        if (!networkProxy.hostName().isEmpty())
            m->setProxy(networkProxy);
        return m;
    }
};

} // namespace

QString QMLManager::cpuInfoLine(const QString &sysCpu, int logical)
{
    // The highest clock the first processor may run at (kHz), where the
    // kernel tells it; physical cores by their package and core ids.
    QString clock = QStringLiteral("n/a");
    QFile maxFreq(sysCpu + QStringLiteral("/cpu0/cpufreq/cpuinfo_max_freq"));
    if (maxFreq.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const double khz = QString::fromLatin1(maxFreq.readAll()).trimmed().toDouble(&ok);
        // The kernel gives kHz, so 3400000 / 1e6 is shown as "3.40 GHz". A missing file, text that
        // is no number, or zero leaves "n/a".
        if (ok && khz > 0)
            clock = QString::asprintf("%.2f GHz", khz / 1e6);
    }
    // Hardware threads of one core share the same package and core ids, so the set counts them
    // once: if cpu0 and cpu4 both give "0:0", they add one core. The package id is needed because
    // core ids can repeat in another package.
    QSet<QString> cores;
    // The digit in the pattern keeps out sibling folders such as cpufreq and cpuidle.
    const QStringList cpus = QDir(sysCpu).entryList({QStringLiteral("cpu[0-9]*")}, QDir::Dirs);
    for (const QString &cpu : cpus) {
        QFile package(sysCpu + QLatin1Char('/') + cpu + QStringLiteral("/topology/physical_package_id"));
        QFile core(sysCpu + QLatin1Char('/') + cpu + QStringLiteral("/topology/core_id"));
        if (package.open(QIODevice::ReadOnly) && core.open(QIODevice::ReadOnly))
            cores.insert(QString::fromLatin1(package.readAll()).trimmed() + QLatin1Char(':') +
                         QString::fromLatin1(core.readAll()).trimmed());
    }
    // If no topology could be read, the logical count stands for both numbers, so 8 threads give
    // "8/8" rather than "0/8".
    const int physical = cores.isEmpty() ? logical : int(cores.size());
    return QStringLiteral("CPU: %1  Cores: %2/%3").arg(clock).arg(physical).arg(logical).left(80);
}

QMLManager::QMLManager(QObject *parent) : QObject(parent)
{
    qmlRegisterUncreatableType<CMyOstrel>("CMyOstrel", 1, 0, "CMyOstrel",
                                          QStringLiteral("qmlRegisterUncreatableType: CMyOstrel can't be created"));
    // Registering the enums lets them travel in a QVariant and in queued signal connections under
    // these names.
    qRegisterMetaType<CMyOstrel::AVState>("CMyOstrel::AVState");
    qRegisterMetaType<CMyOstrel::REJECT_REASONS>("CMyOstrel::REJECT_REASONS");

    mainView = new QQuickView();
    // The engine does not take ownership of the factory, so it is static and outlives the view. It
    // must be set before setSource, or the engine could already have created a network manager
    // without the proxy and the limits.
    static ProxyNetworkFactory factory;
    mainView->engine()->setNetworkAccessManagerFactory(&factory);
    mainView->setTitle(QStringLiteral("Korvalin"));
    QQmlEngine *engine = mainView->engine();
    engine->addImportPath(QStringLiteral("qrc:/imports"));
    info = cpuInfoLine(QStringLiteral("/sys/devices/system/cpu"), QThread::idealThreadCount());
    emit infoChanged();

    // These names must exist before setSource, because the bindings in manager.qml are evaluated
    // while it loads.
    QQmlContext *context = engine->rootContext();
    context->setContextProperty(QStringLiteral("IMAGE_SCALE"), mainView->devicePixelRatio());
    context->setContextProperty(QStringLiteral("SCREEN_SCALE"), 1.0);
    context->setContextProperty(QStringLiteral("ApplicationVersion"), QStringLiteral(KORVALIN_APP_VERSION));
    context->setContextProperty(QStringLiteral("SvnRevision"), QStringLiteral(KORVALIN_APP_REVISION));
    context->setContextProperty(QStringLiteral("QMLManager"), this);
    context->setContextProperty(QStringLiteral("Settings"), settings);
    context->setContextProperty(QStringLiteral("enabledRecord"), false);
    context->setContextProperty(QStringLiteral("defaultDB_URL"), QString::fromLatin1(MySettings::defaultDatabaseUrl()));
    context->setContextProperty(QStringLiteral("TouchUi"), false);
    context->setContextProperty(QStringLiteral("HITBOX_WORKAROUND"), false);
    // A null placeholder lets QML refer to MyOstrel before login; connectToServer replaces it with
    // the real controller.
    context->setContextProperty(QStringLiteral("MyOstrel"), QVariant::fromValue<QObject *>(nullptr));

    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/icon16.png"));
    icon.addFile(QStringLiteral(":/icons/icon48.png"));
    icon.addFile(QStringLiteral(":/icons/icon32.png"));
    mainView->setIcon(icon);
    mainView->setResizeMode(QQuickView::SizeRootObjectToView);
    if (settings)
        settings->host = this;
    registerUiObjects(engine);
    data_collector::setMainWindow(mainView);
    installUserNotices();
    mainView->setSource(QUrl(QStringLiteral("qrc:///qml/manager.qml")));
    for (const QQmlError &error : mainView->errors())
        qWarning() << "QMLManager:" << error.toString();
    // Qt.quit() in QML only emits the engine's quit signal, so without this connection it would
    // not end the application.
    connect(engine, SIGNAL(quit()), QCoreApplication::instance(), SLOT(quit()));
    mainView->resize(960, 640);

    // A minimized start hides the window only if there is a system tray. Otherwise hideWindow
    // returns false and the window is shown as usual.
    if (!(startMinimized && hideWindow()))
        mainView->show();
    eventFilter = new EventFilter(this, mainView);
    // A file-open request is a call link for whichever handler is current.
    connect(eventFilter, &EventFilter::fileOpenRequested, this, [](const QUrl &url) {
        if (urlHandler)
            urlHandler->process(url);
    });
    mainView->installEventFilter(eventFilter);
    // The filter sits on the application as well as on the window, because file-open events are
    // delivered to the application object.
    QCoreApplication::instance()->installEventFilter(eventFilter);
    connect(QCoreApplication::instance(), SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
            SLOT(appStateChanged(Qt::ApplicationState)));
    connect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), this, SLOT(cleanupOnQuit()));
}

QMLManager::~QMLManager()
{
    data_collector::setMainWindow(nullptr);
    uninstallUserNotices();
    // Nothing may reach the manager through the process-wide pointer or the
    // settings once it is gone (the settings' save runs again after a late
    // login).
    if (qmlManager == this)
        qmlManager = nullptr;
    if (settings && settings->host == this)
        settings->host = nullptr;
    if (eventFilter)
        QCoreApplication::instance()->removeEventFilter(eventFilter);
    // The filter was given mainView, so it is deleted first, while the view still exists.
    delete eventFilter;
    delete mainView;
}

MessageLogModel *QMLManager::messageLog() { return messageLogModel(); }

QStringList QMLManager::splitMessage(const QString &message) { return message.split(separator); }

QString QMLManager::decodeLink(const QString &element)
{
    QString link = QString::fromUtf8(QByteArray::fromPercentEncoding(element.toUtf8()));
    // A link that was encoded twice needs the second pass: "room%2520a/" becomes "room%20a/", then
    // "room a/", and finally "room a". The test looks only for "%20", so "%252F" is decoded once
    // and stays "%2F".
    if (link.contains(QLatin1String("%20")))
        link = QString::fromUtf8(QByteArray::fromPercentEncoding(link.toUtf8()));
    if (link.endsWith(QLatin1Char('/')))
        link.chop(1);
    return link;
}

QString QMLManager::maskedForLog(const QStringList &entries)
{
    QStringList shown;
    for (int i = 0; i < entries.size(); ++i) {
        shown << entries[i];
        // The index jumps over the value, so it never reaches the list: "-e", "ann", "-p", "pw" is
        // shown with "***" in the last place. A "-p" at the very end has no value and is shown
        // alone.
        if (entries[i] == QLatin1String("-p") && i + 1 < entries.size()) {
            shown << QStringLiteral("***");
            ++i;
        }
    }
    return shown.join(separator);
}

int QMLManager::handleMessage(const QString &text)
{
    // An empty text or a lone "/" carries no link or switch and just brings the window back.
    if (text.isEmpty() || text == QLatin1String("/")) {
        qDebug() << "QMLManager::handleMessage: (empty)";
        restoreWindow();
        return 0;
    }
    // Split first: a separator that arrives percent-encoded inside a link
    // stays part of the link and never becomes a switch of its own.
    const QStringList entries = splitMessage(text);
    qDebug().noquote() << "QMLManager::handleMessage:" << maskedForLog(entries);
    const int c = entries.indexOf(QStringLiteral("-c"));
    QString link;
    // A "-c" with nothing after it gives no link. Without "-c" the last element is taken; last()
    // is valid because split returns at least one element.
    if (c >= 0)
        link = c + 1 < entries.size() ? entries[c + 1] : QString();
    else
        link = entries.last();
    if (!link.isEmpty() && urlHandler)
        urlHandler->process(QUrl(decodeLink(link), QUrl::TolerantMode));

    // The link above is handled in any state, but login values are taken only while there is no
    // controller and controllerNameMail is not set.
    if (!settings || myOstrel || settings->controllerNameMail)
        return 0;
    // Finds the first occurrence of the flag and takes the next element whatever it is, so "-e",
    // "-p" yields "-p" as the login. If the flag or its value is missing, the output stays
    // unchanged and the setter is skipped.
    auto valueAfter = [&](const char *flag, QString &value) {
        const int i = entries.indexOf(QLatin1String(flag));
        if (i < 0 || i + 1 >= entries.size())
            return false;
        value = entries[i + 1];
        return true;
    };
    QString value;
    if (valueAfter("-e", value))
        settings->setUserLogin(value);
    if (valueAfter("-p", value))
        settings->takeCommandLinePassword(value);
    if (valueAfter("-d", value))
        settings->setDatabase(value);
    return 0;
}

// Returns false and leaves the window as it is when there is no tray to bring it back from. The
// video preview is stopped only when the controller has no participants, so hiding the window
// during a call leaves the video running.
bool QMLManager::hideWindow()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    mainView->hide();
    if (myOstrel && !myOstrel->hasParticipants())
        myOstrel->stop_preview_video(false);
    return true;
}

void QMLManager::restoreWindow() { restoreWindow(QSystemTrayIcon::DoubleClick); }

void QMLManager::restoreWindow(QSystemTrayIcon::ActivationReason reason)
{
    // A single click or a context-menu click on the tray icon does not restore the window. The
    // overload without arguments passes DoubleClick to get past this test.
    if (reason == QSystemTrayIcon::Context || reason == QSystemTrayIcon::Trigger)
        return;
    if (!mainView)
        return;
    // Only the minimized bit is cleared, so a maximized window comes back maximized.
    mainView->setWindowStates(mainView->windowStates() & ~Qt::WindowMinimized);
    mainView->setVisible(true);
    mainView->raise();
    mainView->requestActivate();
    alert(0);
    // After a minimized start the controller gets two sizes, one here and one 100 ms later in
    // slot_startCapture. For a window 640 high they are 639 and 641, so the second differs from
    // the first.
    if (myOstrel && startMinimized) {
        myOstrel->event_resize(mainView->width(), mainView->height() - 1);
        QTimer::singleShot(100, this, SLOT(slot_startCapture()));
    }
}

void QMLManager::slot_startCapture()
{
    // The controller may have gone during the 100 ms delay, so both pointers are tested again.
    if (!myOstrel || !mainView)
        return;
    myOstrel->event_resize(mainView->width(), mainView->height() + 1);
    if (settings)
        myOstrel->start_preview_video(settings->videoSize.width(), settings->videoSize.height(), settings->videoInDev,
                                      false);
}

void QMLManager::restartApplication()
{
    // The flag is set before quit, so that it is already in place when the shutdown begins.
    if (application)
        application->restartOnQuit = true;
    QCoreApplication::quit();
}

void QMLManager::cleanupOnQuit()
{
    if (mainView)
        mainView->close();
    // The deferred delete lets this slot return before the destructor runs. It also means that the
    // manager must be created with new.
    deleteLater();
}

QString QMLManager::randomUUIDString() { return QUuid::createUuid().toString(); }

void QMLManager::setIsLight(bool value)
{
    // Signalling only real changes keeps QML bindings from being evaluated again for the same
    // value.
    if (light == value)
        return;
    light = value;
    emit isLightChanged(value);
}

void QMLManager::setAppShareCtrlAreaFocus(bool value)
{
    if (appShareCtrlAreaFocus == value)
        return;
    appShareCtrlAreaFocus = value;
    emit hasAppShareCtrlAreaFocusChanged(value);
}

void QMLManager::showStatus(const QString &text) { emit statusUpdate(text); }

void QMLManager::showView(const QString &file, const QVariantMap &parameters)
{
    // Which view opens, for the log; the body may quote the service, the
    // caption is ours.
    qDebug().noquote() << "QMLManager::showView:" << file << parameters.value(QStringLiteral("caption")).toString();
    emit loadView(file, parameters);
}

void QMLManager::showView(const QString &fileName) { showView(fileName, QVariantMap()); }

// The other showPopUp overloads end here. The map is a copy, so the caller's stays unchanged, but
// its own "caption", "body" and "url" entries are overwritten by the arguments.
void QMLManager::showPopUp(const QString &content, const QString &url, const QString &title, QVariantMap parameters)
{
    parameters.insert(QStringLiteral("caption"), title);
    parameters.insert(QStringLiteral("body"), content);
    parameters.insert(QStringLiteral("url"), url);
    showView(QStringLiteral("PopUp.qml"), parameters);
}

void QMLManager::showPopUp(const QString &content, const QString &url, const QString &title)
{
    showPopUp(content, url, title, QVariantMap());
}

void QMLManager::showPopUp(const QString &content, const QString &url)
{
    showPopUp(content, url, QStringLiteral("Korvalin"), QVariantMap());
}

void QMLManager::showPopUp(const QString &content)
{
    showPopUp(content, QString(), QStringLiteral("Korvalin"), QVariantMap());
}

void QMLManager::showPopUpBuddyAdd(QString email, QString name, QString company, QString country)
{
    // While an item named popUpBuddyAdd is in the view, a further request is dropped without a
    // sound and its data is not kept.
    if (mainView && mainView->rootObject() &&
        mainView->rootObject()->findChild<QObject *>(QStringLiteral("popUpBuddyAdd")))
        return;
    playSoundFile(QStringLiteral("hand.wav"));
    showView(QStringLiteral("PopUpBuddyAdd.qml"), {{QStringLiteral("buddy_email"), email},
                                                   {QStringLiteral("buddy_name"), name},
                                                   {QStringLiteral("buddy_company"), company},
                                                   {QStringLiteral("buddy_country"), country}});
}

// A duration of 0 asks for attention until the window becomes active.
void QMLManager::alert(int duration)
{
    if (mainView)
        mainView->alert(duration);
}

void QMLManager::alert() { alert(0); }

// winId() creates the native window if there is none yet, so the handle can be used before the
// window is first shown.
void *QMLManager::windowHandle() const { return mainView ? reinterpret_cast<void *>(mainView->winId()) : nullptr; }

void QMLManager::setWindowTitle(const QString &title)
{
    if (mainView)
        mainView->setTitle(title);
}

QStringList QMLManager::getContacts() const
{
    if (!mainView || !mainView->rootObject())
        return {};
    auto *list = mainView->rootObject()->findChild<QQuickItem *>(QStringLiteral("contactList"));
    if (!list) {
        std::fprintf(stderr, "WARNING (QMLManager::getContacts:176): qml-item \"contactList\" not found\n");
        return {};
    }
    // The QML function returns its value as a QVariant, so the result must be received as one. If
    // the call fails, the variant stays invalid and the list is empty.
    QVariant result;
    QMetaObject::invokeMethod(list, "getStringOnlineContacts", Q_RETURN_ARG(QVariant, result));
    return result.toStringList();
}

void QMLManager::sendDirectoryRequest(const QString &relative) { new CMyXML(relative); }

bool QMLManager::controllerExists() const { return myOstrel != nullptr; }

void QMLManager::setControllerClosing()
{
    if (myOstrel)
        myOstrel->setIsClosing(true);
}

bool QMLManager::isEmailAddress(const QString &login) const
{
    return classifyAddress(login.toUtf8().constData()) == ADDRESS_EMAIL;
}

// Each check returns before myOstrel is set, so a refused attempt leaves no controller behind and
// the call can be repeated with another name.
void QMLManager::connectToServer(QString nameMail)
{
    if (nameMail.isEmpty()) {
        showView(QStringLiteral("PopUpCreateAccount.qml"));
        return;
    }
    if (myOstrel) {
        qWarning("WARNING: CMyOstrel instance exists already. This should never happen!");
        return;
    }
    // Every message to the relay server is enciphered with the key it shares
    // with its clients; without it the registration could never be sent and
    // the client would wait at "connecting" for ever.
    if (!payloadKeyConfigured()) {
        qWarning("QMLManager::connectToServer: no payload key configured: the relay server needs the "
                 "32-character \"Payload Key\" it shares with its clients in the settings "
                 "(korvalin_tls_settings --payload-key-file writes it); not connecting");
        showStatus(tr("no payload key configured"));
        return;
    }
    // The limit counts UTF-8 bytes, not characters, so a letter such as "é" uses two.
    const QByteArray utf8 = nameMail.toUtf8();
    if (!peerNameAcceptable(utf8.toStdString(), "QMLManager::connectToServer")) {
        showPopUp(tr("Your name is longer than Korvalin accepts (%1 bytes).\nPlease choose a shorter one.")
                      .arg(kPeerNameBytes),
                  QString(), tr("Login failed"));
        return;
    }
    // The event filter and the QML context get the controller before start(), so they already
    // refer to it when the connection begins.
    myOstrel = new CMyOstrel(utf8.constData(), windowHandle());
    if (eventFilter)
        eventFilter->setController(myOstrel);
    mainView->engine()->rootContext()->setContextProperty(QStringLiteral("MyOstrel"), myOstrel);
    showStatus(tr("connecting to server..."));
    myOstrel->start(uint16_t(settings ? settings->ipPort : 5700));
}

void QMLManager::showOstrelView(CMyOstrel *controller)
{
    showStatus(tr("loading user interface..."));
    QQmlContext *context = mainView->engine()->rootContext();
    context->setContextProperty(QStringLiteral("moderator"), moderatorLevel);
    context->setContextProperty(QStringLiteral("AppListModel"), appListModel());
    context->setContextProperty(QStringLiteral("ParticipantListModel"), controller->participants());
    context->setContextProperty(QStringLiteral("MessageLogModel"), messageLogModel());
    context->setContextProperty(QStringLiteral("MAX_NUM_VIDEO_ITEMS"), 18);
    // The constructor set enabledRecord to false and this only ever turns it on: level 20 leaves
    // it alone, level 21 enables it.
    if (moderatorLevel > 20)
        context->setContextProperty(QStringLiteral("enabledRecord"), true);
    context->setContextProperty(QStringLiteral("allowSip"), allowSipFlag != 0);
    context->setContextProperty(QStringLiteral("VideoIn"), controller->videoIn());
    context->setContextProperty(QStringLiteral("AudioIO"), controller->audioIO());
    showView(QStringLiteral("main.qml"), QVariantMap());
}
