import QtQuick 2.15
import "Style.js" as Style

// A new account: e-mail address, password and name. In light mode (a call
// link served without an account of one's own) only a name is asked for,
// and it cannot be cancelled. Cancelling goes back to the login.
PopUpBase {
    id: create
    objectName: "popUpCreateAccount"
    property string name: ""
    readonly property bool light: QMLManager.isLight
    allowCancel: !light
    width: 512
    height: 248
    initialFocus: light ? nameLine : mailLine

    readonly property bool complete: light ? nameLine.text.trim() !== ""
                                           : mailLine.text.trim() !== "" && passwordLine.text.trim() !== ""
                                             && nameLine.text.trim() !== ""

    onAccepted: apply()
    onRejected: if (allowCancel) topLevel.loadView("PopUpLogin.qml", { "showRegister": true })

    function apply() {
        if (!complete)
            return
        var name = nameLine.text.trim()
        if (light) {
            QMLManager.connectToServer(name + "/" + QMLManager.randomUUIDString())
        } else {
            var mail = mailLine.text.trim()
            var password = passwordLine.text.trim()
            if (Settings.user_login !== mail)
                Settings.user_login = mail
            if (Settings.password !== password)
                Settings.password = password
            Settings.slot_loginCreated(name)
            Settings.save()
        }
        close()
    }

    Row {
        id: header
        x: 20
        y: 16
        spacing: 10
        MyImage { width: 32; height: 32; source: "qrc:/icons/icon64.png" }
        MyText {
            objectName: "createHeader"
            anchors.verticalCenter: parent.verticalCenter
            text: create.light ? qsTr("Please enter your name") : qsTr("Create a new account")
            color: Style.titleTextColor
            font.pixelSize: 16
            font.bold: true
        }
    }

    Column {
        id: lines
        anchors { top: header.bottom; topMargin: 16; left: parent.left; right: parent.right
                  leftMargin: 20; rightMargin: 20 }
        spacing: 10

        LineInput {
            id: mailLine
            objectName: "createMail"
            visible: !create.light
            width: parent.width
            description: qsTr("Your Email Address:")
            defaultText: qsTr("Type your email here...")
            text: Settings.user_login
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            KeyNavigation.tab: passwordLine
            KeyNavigation.backtab: nameLine
            onTriggered: create.accepted()
        }
        LineInput {
            id: passwordLine
            objectName: "createPassword"
            visible: !create.light
            width: parent.width
            description: qsTr("Your Password:")
            defaultText: qsTr("Type your password here...")
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            KeyNavigation.tab: nameLine
            KeyNavigation.backtab: mailLine
            onTriggered: create.accepted()
        }
        LineInput {
            id: nameLine
            objectName: "createName"
            width: parent.width
            description: qsTr("Your Name:")
            defaultText: qsTr("Type your Name here...")
            text: create.name
            KeyNavigation.tab: create.light ? nameLine : mailLine
            KeyNavigation.backtab: create.light ? nameLine : passwordLine
            onTriggered: create.accepted()
        }
    }

    Row {
        anchors { bottom: parent.bottom; bottomMargin: 20; horizontalCenter: parent.horizontalCenter }
        spacing: 100
        RoundedButton {
            objectName: "createApply"
            text: qsTr("Apply")
            enabled: create.complete
            onClicked: create.accepted()
        }
        RoundedButton {
            objectName: "createCancel"
            visible: create.allowCancel
            text: qsTr("Cancel")
            onClicked: create.rejected()
        }
    }
}
