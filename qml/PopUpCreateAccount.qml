import QtQuick 2.15
import QtQuick.Controls 2.15

// A new account: display name, e-mail address and password.
PopUpFrame {
    id: create
    objectName: "popUpCreateAccount"
    property string name: ""
    title: qsTr("Create account")

    Column {
        spacing: 8
        width: parent.width
        TextField { id: nameField; width: parent.width; placeholderText: qsTr("Name"); text: create.name }
        TextField {
            id: mailField
            width: parent.width
            visible: !QMLManager.isLight
            placeholderText: qsTr("E-mail address")
            text: Settings.user_login
        }
        TextField {
            id: passwordField
            width: parent.width
            visible: !QMLManager.isLight
            placeholderText: qsTr("Password")
            echoMode: TextInput.Password
        }
        Row {
            spacing: 8
            Button {
                text: qsTr("Create")
                enabled: nameField.text.trim() !== ""
                onClicked: create.confirm()
            }
            Button {
                text: qsTr("Cancel")
                onClicked: {
                    QMLManager.showView("PopUpLogin.qml", { "showRegister": true })
                    create.close()
                }
            }
        }
    }

    function confirm() {
        var name = nameField.text.trim()
        close()
        if (QMLManager.isLight) {
            QMLManager.connectToServer(name + "/" + QMLManager.randomUUIDString())
            return
        }
        if (Settings.user_login !== mailField.text.trim())
            Settings.user_login = mailField.text.trim()
        if (Settings.password !== passwordField.text.trim())
            Settings.password = passwordField.text.trim()
        Settings.slot_loginCreated(name)
        Settings.save()
    }
}
