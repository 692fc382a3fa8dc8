// The login and account requests of the settings object and the proxy
// credentials dialog.
#include "MySettings.h"

#include "globals.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QNetworkProxy>
#include <QSettings>
#include <QSpacerItem>
#include <QVariantMap>

#include "md5.h"

namespace {

// Removes spaces inside the text as well as around it, so "my pass" becomes "mypass". Tabs and
// other white space stay.
QString withoutBlanks(const QString &text)
{
    QString out = text;
    out.remove(QLatin1Char(' '));
    return out;
}

// The digest is taken over the UTF-8 bytes, so it does not depend on the system's local encoding.
// md5Hex() gets no length; QByteArray keeps a zero byte after its data to mark the end.
QString digestOf(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return md5Hex(utf8.constData());
}

void playHand() { playSoundFile(QStringLiteral("hand.wav")); }

} // namespace

// passwordValue may be the digest or the clear text, as startLogin() decides. Each value is
// encoded on its own, so a password such as "a&b" cannot split the query.
QString MySettings::loginRequest(const QString &passwordValue) const
{
    return QStringLiteral("data_login.php?login_mail=") + queryValue(user_login) + QStringLiteral("&login_pass=") +
           queryValue(passwordValue) + QStringLiteral("&time_zone=") + queryValue(QString::number(utcOffsetHours));
}

// Both forms are kept because startLogin() sends the digest for an e-mail login and the clear text
// for other names. Blanks are taken out before digesting, as slot_loginChanged() does, so the same
// password gives the same digest.
void MySettings::takeCommandLinePassword(const QString &clear)
{
    commandLinePassword = clear;
    setPassword(digestOf(withoutBlanks(clear)));
}

void MySettings::startLogin()
{
    if (!host || host->isLight())
        return;
    // With either one missing no request is sent; the login view opens with registration offered.
    if (user_login.isEmpty() || password.isEmpty()) {
        playHand();
        host->showView(QStringLiteral("PopUpLogin.qml"), {{QStringLiteral("showRegister"), true}});
        return;
    }
    host->showStatus(tr("logging in to database..."));
    // An e-mail login is sent with the digest. Other names need the clear text, found below first
    // from the command line and then from the store.
    if (host->isEmailAddress(user_login)) {
        host->sendDirectoryRequest(loginRequest(password));
        return;
    }
    if (!commandLinePassword.isEmpty()) {
        host->sendDirectoryRequest(loginRequest(commandLinePassword));
        return;
    }
    // The sealed password written by slot_loginChanged(). Without a store, or with nothing saved,
    // this stays empty and the user is asked.
    const QByteArray stored = store ? store->value(QStringLiteral("Password AD")).toByteArray() : QByteArray();
    QByteArray clear = stored.isEmpty() ? QByteArray() : unseal(stored);
    // Cuts the zero byte added before sealing. After a failed unseal() there is none to find and
    // the text stays empty.
    const int zero = clear.indexOf('\0');
    if (zero >= 0)
        clear.truncate(zero);
    if (stored.isEmpty() || clear.isEmpty()) {
        // A stored value that no longer deciphers (another key) is as good as
        // none: the user types the password again.
        password.clear();
        playHand();
        host->showView(QStringLiteral("PopUpLogin.qml"), {{QStringLiteral("showRegister"), false}});
        return;
    }
    host->sendDirectoryRequest(loginRequest(QString::fromUtf8(clear)));
}

void MySettings::slot_loginChanged()
{
    if (!store)
        return;
    bool changed = false;
    // The comparison uses the name as entered, so added blanks count as a change even if the
    // cleaned name equals the stored one. The name is cleaned before the password step, which
    // tests it for an e-mail address.
    if (store->value(QStringLiteral("Email"), QString()).toString() != user_login) {
        changed = true;
        user_login = withoutBlanks(user_login);
        store->setValue(QStringLiteral("Email"), user_login);
    }
    // The member holds either the digest already stored or a newly entered text. Equality means
    // nothing was entered, and skipping the block keeps a digest from being digested again.
    if (store->value(QStringLiteral("Password"), QString()).toString() != password) {
        changed = true;
        // This has to come before the digest replaces the member, because the clear text cannot be
        // got back from it. It is sealed as entered, blanks included; only the digest is made
        // without them.
        if (!(host && host->isEmailAddress(user_login))) {
            QByteArray plain = password.toUtf8();
            plain.append('\0');
            const QByteArray sealed = seal(plain);
            if (sealed.isEmpty())
                qWarning("MySettings::slot_loginChanged: no payload key; the password cannot be kept");
            else
                store->setValue(QStringLiteral("Password AD"), sealed);
        }
        password = withoutBlanks(password);
        const QString digest = digestOf(password);
        store->setValue(QStringLiteral("Password"), digest);
        // The member now equals the stored digest, so the next run of this slot finds no change,
        // and the signal hands the digest to listeners.
        setPassword(digest);
    }
    // The fallback is the one load() uses, so a language that was never stored and never altered
    // does not count as a change. The database address below works the same way.
    if (store->value(QStringLiteral("Language"), QLocale::system().name()).toString() != language) {
        changed = true;
        store->setValue(QStringLiteral("Language"), language);
    }
    if (store->value(QStringLiteral("Database Url"), QString::fromLatin1(defaultDatabaseUrl())).toString() !=
        databaseURL) {
        changed = true;
        databaseURL = withoutBlanks(databaseURL);
        store->setValue(QStringLiteral("Database Url"), databaseURL);
    }
    // Written to disk before the restart is announced, so that the next process reads the new
    // values.
    syncStore();
    if (!host)
        return;
    // Without a controller nothing has to be torn down, so login starts at once, even if no value
    // changed. With one, a change takes a restart and no change ends the slot quietly.
    if (!host->controllerExists()) {
        startLogin();
        return;
    }
    if (changed) {
        host->setControllerClosing();
        playHand();
        host->showView(
            QStringLiteral("PopUp.qml"),
            {{QStringLiteral("body"), tr("Korvalin will restart now,\nfor your changes to come into effect.")},
             {QStringLiteral("restartOnQuit"), true},
             {QStringLiteral("doQuit"), true}});
    }
}

void MySettings::slot_loginCreated(QString name)
{
    if (!host || !store)
        return;
    // Checked before anything is stored, so a refused address leaves the store as it was. The view
    // is opened again with the name already entered.
    if (!host->isEmailAddress(user_login)) {
        playHand();
        host->showView(QStringLiteral("PopUpCreateAccount.qml"), {{QStringLiteral("name"), name}});
        host->showPopUp(tr("Not a valid Email. Please change it."), QString(), tr("Create failed"));
        return;
    }
    if (store->value(QStringLiteral("Email"), QString()).toString() != user_login) {
        user_login = withoutBlanks(user_login);
        store->setValue(QStringLiteral("Email"), user_login);
    }
    // Same digest step as in slot_loginChanged(), but without sealing the clear text: the login is
    // an e-mail address here, and those sign in with the digest.
    if (store->value(QStringLiteral("Password"), QString()).toString() != password) {
        password = withoutBlanks(password);
        const QString digest = digestOf(password);
        store->setValue(QStringLiteral("Password"), digest);
        setPassword(digest);
    }
    syncStore();
    // While a controller exists the new login is only stored; no account request goes out.
    if (host->controllerExists())
        return;
    host->showStatus(tr("logging in to database..."));
    // The password member is the digest by now, either just computed or unchanged from the store,
    // so the clear text is not sent.
    host->sendDirectoryRequest(QStringLiteral("data_create.php?login_name=") + queryValue(name) +
                               QStringLiteral("&login_mail=") + queryValue(user_login) +
                               QStringLiteral("&login_pass=") + queryValue(password) + QStringLiteral("&time_zone=") +
                               queryValue(QString::number(utcOffsetHours)));
}

// The dialog's form, built in code.
class ProxyAuthDialogUi {
public:
    // The widgets are created with the dialog as parent and die with it; this object only points
    // to them and must not be used after the dialog is gone.
    QGridLayout *gridLayout = nullptr;
    QLabel *label = nullptr;
    QLabel *label_4 = nullptr;
    QLabel *siteDescription = nullptr;
    QLabel *label_2 = nullptr;
    QLineEdit *userEdit = nullptr;
    QLabel *label_3 = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Dialog"));
        dialog->resize(389, 243);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        label = new QLabel(dialog);
        label->setObjectName(QStringLiteral("label"));
        label->setWordWrap(false);
        gridLayout->addWidget(label, 0, 0, 1, 2);
        label_4 = new QLabel(dialog);
        label_4->setObjectName(QStringLiteral("label_4"));
        gridLayout->addWidget(label_4, 1, 0);
        siteDescription = new QLabel(dialog);
        siteDescription->setObjectName(QStringLiteral("siteDescription"));
        QFont bold;
        bold.setBold(true);
        bold.setWeight(75);
        siteDescription->setFont(bold);
        siteDescription->setWordWrap(true);
        // The realm comes from the proxy: shown as it is, never as markup.
        siteDescription->setTextFormat(Qt::PlainText);
        gridLayout->addWidget(siteDescription, 1, 1);
        label_2 = new QLabel(dialog);
        label_2->setObjectName(QStringLiteral("label_2"));
        gridLayout->addWidget(label_2, 2, 0);
        userEdit = new QLineEdit(dialog);
        userEdit->setObjectName(QStringLiteral("userEdit"));
        gridLayout->addWidget(userEdit, 2, 1);
        label_3 = new QLabel(dialog);
        label_3->setObjectName(QStringLiteral("label_3"));
        gridLayout->addWidget(label_3, 3, 0);
        passwordEdit = new QLineEdit(dialog);
        passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
        passwordEdit->setEchoMode(QLineEdit::Password);
        gridLayout->addWidget(passwordEdit, 3, 1);
        // The stretching row takes up spare height, so the fields stay together at the top and the
        // buttons at the bottom.
        gridLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        gridLayout->addWidget(buttonBox, 5, 0, 1, 2);
        // Needs all the labels to exist, and it clears siteDescription, so the realm has to be set
        // after setupUi() returns.
        retranslateUi(dialog);
        // These end the exec() in runProxyDialog(): OK makes it return Accepted, Cancel makes it
        // return Rejected.
        QObject::connect(buttonBox, SIGNAL(accepted()), dialog, SLOT(accept()));
        QObject::connect(buttonBox, SIGNAL(rejected()), dialog, SLOT(reject()));
        QMetaObject::connectSlotsByName(dialog);
    }

    void retranslateUi(QDialog *dialog)
    {
        dialog->setWindowTitle(QCoreApplication::translate("Dialog", "Http authentication required"));
        label->setText(
            QCoreApplication::translate("Dialog", "You need to supply a Username and a Password to access this site"));
        label_4->setText(QCoreApplication::translate("Dialog", "Site:"));
        label_2->setText(QCoreApplication::translate("Dialog", "Username:"));
        label_3->setText(QCoreApplication::translate("Dialog", "Password:"));
        siteDescription->clear();
    }
};

// user and passwd go in as the fields' first contents and are overwritten only on OK; after Cancel
// the caller's values are unchanged.
bool MySettings::runProxyDialog(const QString &realm, QString &user, QString &passwd)
{
    QDialog dialog;
    dialog.setModal(true);
    ProxyAuthDialogUi ui;
    ui.setupUi(&dialog);
    dialog.adjustSize();
    ui.userEdit->setText(user);
    ui.passwordEdit->setText(passwd);
    ui.siteDescription->setText(realm);
    // exec() runs its own event loop, so other events of the GUI thread are handled while the
    // dialog is open.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    user = ui.userEdit->text();
    passwd = ui.passwordEdit->text();
    return true;
}

void MySettings::proxyAuthentication(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!authenticator)
        return;
    // The stored credentials belong to the configured proxy; another proxy
    // (one the system named for this request) never sees them.
    const bool configured = proxy.hostName() == proxyAddr() && int(proxy.port()) == proxyPort.load();
    // Host and port must both match. With the configured port 8080, a request from the same host
    // on port 3128 starts with empty fields.
    QString user = configured ? proxyUser() : QString();
    QString passwd = configured ? proxyPasswd() : QString();
    const QString realm = authenticator->realm();
    const bool ok =
        askProxyCredentials ? askProxyCredentials(realm, user, passwd) : runProxyDialog(realm, user, passwd);
    // On Cancel the settings, the shared proxy object and the authenticator all keep what they
    // had.
    if (!ok)
        return;
    setProxyUser(user);
    setProxyPasswd(passwd);
    networkProxy.setUser(user);
    networkProxy.setPassword(passwd);
    // Qt reads the authenticator when the slot returns, so it has to be filled in here and not
    // later.
    authenticator->setUser(user);
    authenticator->setPassword(passwd);
}
