#include "messageHandler.h"

#include "MySettings.h"
#include "globals.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>

std::atomic<bool> graphicsWarningPending{true};

namespace {
const char shaderFailure[] = "QQuickCustomMaterialShader: Shader compilation failed";
const char contextFailureText[] = "QtQuick: failed to create OpenGL context";
} // namespace

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && graphicsWarningPending.load() &&
        (message.contains(QLatin1String(shaderFailure)) || message.contains(QLatin1String(contextFailureText))) &&
        graphicsWarningPending.exchange(false)) {
        const bool contextFailure = message.contains(QLatin1String(contextFailureText));
        // Qt Quick may log this on its render thread; the box belongs to the
        // GUI thread, where the settings are read too.
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [contextFailure] { showGraphicsWarning(contextFailure); }, Qt::QueuedConnection);
    }
    if (previousMessageHandler)
        previousMessageHandler(type, context, message);
}

void showGraphicsWarning(bool contextFailure)
{
    if (!contextFailure && settings && settings->isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING))
        return;

    const QString base = settings ? settings->databaseURL : QString::fromLatin1(MySettings::defaultDatabaseUrl());
    const QString link = (base + QStringLiteral("legacy")).toHtmlEscaped();

    auto *box = new QMessageBox();
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(QCoreApplication::applicationName() + QLatin1Char(' ') + QObject::tr("compatibility problem"));
    box->setTextFormat(Qt::RichText);
    box->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    box->setText(QObject::tr("Korvalin detected a compatibility issue with your graphics card.") +
                 QStringLiteral("<br/><br/>") +
                 QObject::tr("If you experience display problems please try updating your graphics card "
                             "driver <br/>or use the legacy version of Korvalin.") +
                 QStringLiteral("<br/>") + QObject::tr("You can download it here:") + QStringLiteral(" <a href=\"") +
                 link + QStringLiteral("\">") + link + QStringLiteral("</a><br/>"));
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
        label->setOpenExternalLinks(true);

    QCheckBox *checkBox = nullptr;
    if (!contextFailure) {
        checkBox = new QCheckBox(QObject::tr("Never show this message again"));
        box->setCheckBox(checkBox);
    }
    QObject::connect(box, &QDialog::finished, box,
                     [checkBox, box, contextFailure] { onGraphicsWarningFinished(checkBox, box, contextFailure); });
    QMetaObject::invokeMethod(box, "open", Qt::QueuedConnection);
    QMetaObject::invokeMethod(box, "raise", Qt::QueuedConnection);
}

void onGraphicsWarningFinished(QCheckBox *checkBox, QMessageBox *box, bool contextFailure)
{
    if (checkBox && checkBox->isChecked() && settings)
        settings->disableDialog(MySettings::DIALOG_GRAPHICS_WARNING);
    if (contextFailure)
        QCoreApplication::quit();
    box->deleteLater();
}
