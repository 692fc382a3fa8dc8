#pragma once

#include "MessageLogModel.h"
#include "MySettings.h"
#include "ParticipantListModel.h"

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariantMap>

class CMyOstrel;
class EventFilter;
class QQuickView;


// Host of the QML user interface: owns the main Qt Quick view loaded from
// "qrc:///qml/manager.qml", switches views and pop-ups, creates the one
// controller after the directory login and interprets the command lines of
// this and of later starts. It is also what the settings' login slots reach.
class QMLManager : public QObject, public SettingsHost {
    Q_OBJECT
    Q_PROPERTY(bool isLight READ isLight NOTIFY isLightChanged)
    Q_PROPERTY(QString info READ getInfo NOTIFY infoChanged)
    Q_PROPERTY(bool hasAppShareCtrlAreaFocus READ hasAppShareCtrlAreaFocus WRITE setAppShareCtrlAreaFocus NOTIFY
                   hasAppShareCtrlAreaFocusChanged)
public:
    explicit QMLManager(QObject *parent = nullptr);
    ~QMLManager() override;

    bool isLight() const override { return light; }
    QQuickView *view() const { return mainView; }
    QString getInfo() const { return info; }
    bool hasAppShareCtrlAreaFocus() const { return appShareCtrlAreaFocus; }

    // "CPU: 3.40 GHz  Cores: 4/8" from the kernel's processor folder
    // ("n/a" for a clock it does not tell).
    static QString cpuInfoLine(const QString &sysCpu, int logical);
    // A forwarded command line with every value after "-p" masked, for logs.
    static QString maskedForLog(const QStringList &entries);
    // Splits a command-line text into its elements.
    static QStringList splitMessage(const QString &text);
    // The call-link element as the link handler takes it: percent-decoded
    // (twice when the first pass still leaves "%20"), a trailing "/" dropped.
    static QString decodeLink(const QString &element);

    void *windowHandle() const;
    void setWindowTitle(const QString &title);
    QStringList getContacts() const;

    // The one message log.
    static MessageLogModel *messageLog();

    // SettingsHost
    Q_INVOKABLE void showStatus(const QString &text) override;
    void showView(const QString &file, const QVariantMap &parameters) override;
    void showPopUp(const QString &content, const QString &url, const QString &title) override;
    void sendDirectoryRequest(const QString &relative) override;
    bool controllerExists() const override;
    void setControllerClosing() override;
    bool isEmailAddress(const QString &login) const override;

signals:
    void loadView(QString file_name, QVariantMap parameters);
    void statusUpdate(QString display);
    void infoChanged();
    void isLightChanged(bool state);
    void hasAppShareCtrlAreaFocusChanged(bool state);

public slots:
    void appStateChanged(Qt::ApplicationState) { }
    void connectToServer(QString nameMail);
    void showOstrelView(CMyOstrel *controller);
    void showView(const QString &fileName);
    void showPopUp(const QString &content, const QString &url, const QString &title, QVariantMap parameters);
    void showPopUp(const QString &content, const QString &url);
    void showPopUp(const QString &content);
    void showPopUpBuddyAdd(QString email, QString name, QString company, QString country);
    int handleMessage(const QString &text);
    bool hideWindow();
    void restoreWindow();
    void restoreWindow(QSystemTrayIcon::ActivationReason reason);
    void cleanupOnQuit();
    void slot_startCapture();
    void alert(int duration);
    void alert();
    void restartApplication();
    QString randomUUIDString();
    Q_INVOKABLE void setIsLight(bool value);
    Q_INVOKABLE void setAppShareCtrlAreaFocus(bool value);

private:
    bool appShareCtrlAreaFocus = false;
    QQuickView *mainView = nullptr;
    EventFilter *eventFilter = nullptr;
    bool light = false;
    QString info;
};
