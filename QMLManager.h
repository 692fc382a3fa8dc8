#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariantMap>

class QQuickView;

// Host of the QML user interface: owns the main Qt Quick view loaded from
// "qrc:///qml/manager.qml" and interprets the command lines of this and of
// later starts.
class QMLManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLight READ isLight NOTIFY isLightChanged)
public:
    explicit QMLManager(QObject *parent = nullptr);
    ~QMLManager() override;

    // True while a call link is handled without signing in.
    bool isLight() const { return light; }
    QQuickView *view() const { return mainView; }

    // A forwarded command line with every value after "-p" masked, for logs.
    static QString maskedForLog(const QStringList &entries);
    // Splits a command-line text the way handleMessage reads it.
    static QStringList splitMessage(const QString &text);

signals:
    void isLightChanged(bool isLight);
    void statusUpdate(QString text);
    void loadView(QString file, QVariantMap parameters);

public slots:
    int handleMessage(const QString &text);
    void restoreWindow();
    void restoreWindow(QSystemTrayIcon::ActivationReason reason);
    void restartApplication();
    void cleanupOnQuit();
    void showStatus(const QString &text);
    void showView(const QString &file, const QVariantMap &parameters);
    void alert(int duration);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QQuickView *mainView = nullptr;
    bool light = false;
};
