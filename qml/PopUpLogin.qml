import QtQuick 2.15
import QtQuick.Controls 2.15

// Login name, password and directory URL; registration is offered with
// "showRegister".
PopUpFrame {
    id: login
    objectName: "popUpLogin"
    property bool showRegister: false
    title: qsTr("Login")

    Column {
        spacing: 8
        width: parent.width
        TextField {
            id: loginField
            objectName: "loginField"
            width: parent.width
            placeholderText: qsTr("E-mail address or user name")
            text: Settings.user_login
        }
        TextField {
            id: passwordField
            objectName: "passwordField"
            width: parent.width
            placeholderText: qsTr("Password")
            echoMode: TextInput.Password
            text: Settings.password
        }
        TextField {
            id: databaseField
            objectName: "databaseField"
            width: parent.width
            placeholderText: defaultDB_URL
            text: Settings.databaseURL
        }
        Row {
            spacing: 8
            Button {
                objectName: "loginButton"
                text: qsTr("Login")
                enabled: loginField.text !== "" && passwordField.text !== ""
                onClicked: login.confirm()
            }
            Button {
                visible: login.showRegister
                text: qsTr("Create account")
                onClicked: {
                    QMLManager.showView("PopUpCreateAccount.qml", {})
                    login.close()
                }
            }
        }
    }

    function confirm() {
        if (loginField.text === "" || passwordField.text === "")
            return
        if (Settings.user_login !== loginField.text)
            Settings.user_login = loginField.text
        if (Settings.password !== passwordField.text)
            Settings.password = passwordField.text
        Settings.databaseURL = databaseField.text === "" ? defaultDB_URL : databaseField.text
        close()
        Settings.slot_loginChanged()
        Settings.save()
    }

    Connections {
        target: QMLManager
        function onIsLightChanged(state) { login.close() }
    }
}
