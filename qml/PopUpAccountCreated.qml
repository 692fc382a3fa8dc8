import QtQuick 2.15

// The directory made the account: the user confirms it through the mail
// the service sent, then logs in from here.
PopUp {
    objectName: "popUpAccountCreated"
    caption: qsTr("Account created")
    body: qsTr("Your account has been created.\nPlease confirm it through the link in the e-mail we sent you,\nthen log in.")
    bodyFormat: Text.PlainText
    buttonText1: qsTr("Login")
    // Leaving without logging in would leave the start screen empty.
    allowCancel: false
    onAccepted: Settings.startLogin()
}
