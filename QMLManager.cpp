#include "QMLManager.h"

#include "MyApp.h"
#include "MySettings.h"
#include "UrlHandler.h"
#include "UiRegistration.h"
#include "globals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTimer>
#include <QUrl>

namespace {
const QString separator = QStringLiteral(" ,;, ");
}

QMLManager::QMLManager(QObject *parent) : QObject(parent)
{
    mainView = new QQuickView();
    mainView->setTitle(QStringLiteral("Korvalin"));
    mainView->setIcon(QIcon(QStringLiteral(":/icons/icon32.png")));
    mainView->setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlEngine *engine = mainView->engine();
    engine->addImportPath(QStringLiteral("qrc:/imports"));
    engine->rootContext()->setContextProperty(QStringLiteral("Settings"), settings);
    engine->rootContext()->setContextProperty(QStringLiteral("QMLManager"), this);
    registerUiObjects(engine);
    connect(engine, SIGNAL(quit()), QCoreApplication::instance(), SLOT(quit()));
    connect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), this, SLOT(cleanupOnQuit()));

    mainView->setSource(QUrl(QStringLiteral("qrc:///qml/manager.qml")));
    for (const QQmlError &error : mainView->errors())
        qWarning() << "QMLManager:" << error.toString();
    mainView->resize(960, 640);
    mainView->installEventFilter(this);

    if (startMinimized && QSystemTrayIcon::isSystemTrayAvailable())
        mainView->hide();
    else
        mainView->show();
}

QMLManager::~QMLManager()
{
    // Nothing may reach the manager through the process-wide pointer once
    // it is gone (the settings' save runs again after a late login).
    if (qmlManager == this)
        qmlManager = nullptr;
    delete mainView;
}

bool QMLManager::eventFilter(QObject *watched, QEvent *event)
{
    // Closing the main view hides it to the tray when the client was started
    // there; otherwise it ends the client, which would else keep running
    // without any window.
    if (watched == mainView && event->type() == QEvent::Close) {
        if (startMinimized && QSystemTrayIcon::isSystemTrayAvailable()) {
            event->ignore();
            mainView->hide();
            return true;
        }
        QCoreApplication::quit();
    }
    return QObject::eventFilter(watched, event);
}

QStringList QMLManager::splitMessage(const QString &message)
{
    QString text = message;
    const int cut = text.indexOf(QStringLiteral("%20"));
    if (cut >= 0)
        text.truncate(cut);
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text.split(separator);
}

QString QMLManager::maskedForLog(const QStringList &entries)
{
    QStringList shown;
    for (int i = 0; i < entries.size(); ++i) {
        shown << entries[i];
        if (entries[i] == QLatin1String("-p") && i + 1 < entries.size()) {
            shown << QStringLiteral("***");
            ++i;
        }
    }
    return shown.join(separator);
}

int QMLManager::handleMessage(const QString &text)
{
    if (text.isEmpty()) {
        qDebug() << "QMLManager::handleMessage: (empty)";
        restoreWindow();
        return 0;
    }
    const QStringList entries = splitMessage(text);
    qDebug().noquote() << "QMLManager::handleMessage:" << maskedForLog(entries);
    // Login, password and directory change only while no controller exists.
    const bool controllerExists = settings && settings->controllerNameMail;
    for (int i = 0; i + 1 < entries.size(); ++i) {
        const QString &flag = entries[i];
        const QString &value = entries[i + 1];
        if (flag == QLatin1String("-c")) {
            if (urlHandler)
                urlHandler->process(QUrl(value));
            ++i;
        } else if (controllerExists && (flag == QLatin1String("-e") || flag == QLatin1String("-p") ||
                                        flag == QLatin1String("-d"))) {
            ++i;
        } else if (settings && flag == QLatin1String("-e")) {
            settings->setUserLogin(value);
            ++i;
        } else if (settings && flag == QLatin1String("-p")) {
            settings->setPassword(value);
            ++i;
        } else if (settings && flag == QLatin1String("-d")) {
            settings->setDatabase(value);
            ++i;
        }
    }
    return 0;
}

void QMLManager::restoreWindow()
{
    if (!mainView)
        return;
    if (mainView->windowState() & Qt::WindowMinimized)
        mainView->showNormal();
    else
        mainView->show();
    mainView->raise();
    mainView->requestActivate();
    alert(0);
}

void QMLManager::restoreWindow(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Context || reason == QSystemTrayIcon::Trigger)
        return;
    restoreWindow();
}

void QMLManager::restartApplication()
{
    if (application)
        application->restartOnQuit = true;
    QCoreApplication::quit();
}

void QMLManager::cleanupOnQuit()
{
    if (mainView)
        mainView->close();
    deleteLater();
}

void QMLManager::showStatus(const QString &text)
{
    emit statusUpdate(text);
}

void QMLManager::showView(const QString &file, const QVariantMap &parameters)
{
    emit loadView(file, parameters);
}

void QMLManager::alert(int duration)
{
    if (mainView)
        mainView->alert(duration);
}
