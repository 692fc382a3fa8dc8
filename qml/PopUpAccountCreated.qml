import QtQuick 2.15
import QtQuick.Controls 2.15

// The directory created the account; confirming signs in.
PopUpFrame {
    id: created
    objectName: "popUpAccountCreated"
    title: qsTr("Account created")
    Column {
        spacing: 12
        width: parent.width
        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            text: qsTr("Your account was created. Please confirm it with the link in the e-mail we sent you, then sign in.")
        }
        Button {
            text: qsTr("Sign in")
            onClicked: {
                created.close()
                Settings.startLogin()
            }
        }
    }
}
