import QtQuick 2.15
import "Style.js" as Style

// The login data: e-mail address, password and directory URL. Opened
// without cancel (the start needs login data) unless the opener allows it;
// with showRegister it offers the creation of an account.
PopUpBase {
    id: login
    objectName: "popUpLogin"
    property bool showRegister: false
    allowCancel: false
    width: 512
    height: 334
    initialFocus: mailLine

    readonly property bool complete: mailLine.text !== "" && passwordLine.text !== ""

    onAccepted: newSettings()

    // Stores what differs and asks the settings to log in with it.
    function newSettings() {
        if (!complete)
            return
        if (Settings.user_login !== mailLine.text)
            Settings.user_login = mailLine.text
        if (Settings.password !== passwordLine.text)
            Settings.password = passwordLine.text
        var url = urlLine.text === "" ? defaultDB_URL : urlLine.text
        if (Settings.databaseURL !== url)
            Settings.databaseURL = url
        Settings.slot_loginChanged()
        Settings.save()
        close()
    }

    Row {
        id: header
        x: 20
        y: 16
        spacing: 10
        MyImage { width: 32; height: 32; source: "qrc:/icons/icon64.png" }
        MyText {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Login Data")
            color: Style.titleTextColor
            font.pixelSize: 16
            font.bold: true
        }
    }

    Column {
        id: lines
        anchors { top: header.bottom; topMargin: 14; left: parent.left; right: parent.right
                  leftMargin: 20; rightMargin: 20 }
        spacing: 10

        FadedSeparator { width: parent.width; text: qsTr("User Configuration") }

        LineInput {
            id: mailLine
            objectName: "loginMail"
            width: parent.width
            description: qsTr("Your Email Address:")
            defaultText: qsTr("Type your email here...")
            text: Settings.user_login
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            KeyNavigation.tab: passwordLine
            KeyNavigation.backtab: urlLine
            onTriggered: login.accepted()
        }
        LineInput {
            id: passwordLine
            objectName: "loginPassword"
            width: parent.width
            description: qsTr("Your Password:")
            defaultText: qsTr("Type your password here...")
            text: Settings.password
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            KeyNavigation.tab: urlLine
            KeyNavigation.backtab: mailLine
            onTriggered: login.accepted()
        }
        LineInput {
            id: urlLine
            objectName: "loginUrl"
            width: parent.width
            description: qsTr("Database URL:")
            defaultText: defaultDB_URL + " " + qsTr("(default)")
            text: Settings.databaseURL
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            KeyNavigation.tab: mailLine
            KeyNavigation.backtab: passwordLine
            onTriggered: login.accepted()
        }
    }

    Row {
        id: register
        objectName: "loginRegister"
        visible: login.showRegister
        anchors { top: lines.bottom; topMargin: 14; horizontalCenter: parent.horizontalCenter }
        MyText {
            text: qsTr("If you don't have an account yet, you can create one ")
            color: Style.lightTextColor
            font.pixelSize: Style.dialogFontSize
        }
        MyText {
            objectName: "loginRegisterLink"
            text: qsTr("here")
            color: Style.ostrelBlue
            font.underline: true
            font.pixelSize: Style.dialogFontSize
            MouseArea {
                anchors.fill: parent
                anchors.margins: -4
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    login.close()
                    topLevel.loadView("PopUpCreateAccount.qml", {})
                }
            }
        }
    }

    Row {
        objectName: "loginButtons"
        anchors { bottom: parent.bottom; bottomMargin: 20; horizontalCenter: parent.horizontalCenter }
        spacing: 100
        RoundedButton {
            objectName: "loginApply"
            text: qsTr("Apply")
            enabled: login.complete
            onClicked: login.accepted()
        }
        RoundedButton {
            objectName: "loginCancel"
            visible: login.allowCancel
            text: qsTr("Cancel")
            onClicked: login.rejected()
        }
    }

    Connections {
        target: QMLManager
        function onIsLightChanged() { login.close() }
    }
}
