import QtQuick 2.15
import QtQuick.Controls 2.15
import CMyOstrel 1.0

// The main view once the server link stands: who is signed in, the
// connection details, a call field and the call controls. The contact
// list, the video area and the side panels come in with their own views.
Rectangle {
    id: mainView
    objectName: "mainView"
    color: "#f3f6fa"

    Column {
        anchors { fill: parent; margins: 16 }
        spacing: 10
        Text {
            objectName: "signedInAs"
            font.pixelSize: 18
            textFormat: Text.PlainText
            text: qsTr("Signed in as %1").arg(MyOstrel.nameMail)
        }
        Text { textFormat: Text.PlainText; color: "#555555"; text: MyOstrel.info }
        Text { textFormat: Text.PlainText; color: "#a05000"; text: MyOstrel.qualityInfo; visible: text !== "" }
        Row {
            spacing: 8
            TextField {
                id: target
                objectName: "callTarget"
                width: 360
                placeholderText: qsTr("Name/e-mail address to call")
                onAccepted: callButton.clicked()
            }
            Button {
                id: callButton
                objectName: "callButton"
                text: qsTr("Call")
                enabled: target.text !== ""
                onClicked: MyOstrel.create_call(target.text)
            }
            Button {
                objectName: "hangupButton"
                text: qsTr("Hang up")
                enabled: MyOstrel.inCall
                onClicked: MyOstrel.slot_hangup()
            }
            Button {
                objectName: "lockButton"
                text: MyOstrel.isLocked ? qsTr("Unlock") : qsTr("Lock")
                onClicked: MyOstrel.slot_lock()
            }
        }
        Text {
            objectName: "callState"
            textFormat: Text.PlainText
            text: MyOstrel.inCall ? qsTr("In a call with %1 participant(s)").arg(ParticipantListModel.participants - 1)
                                  : qsTr("Not in a call")
        }
        ListView {
            width: parent.width
            height: 200
            model: MessageLogModel
            delegate: Text { textFormat: Text.PlainText; text: model.text }
        }
    }

    // Until the contact list arrives: nobody online to notify.
    Item {
        objectName: "contactList"
        function getStringOnlineContacts() { return [] }
    }

    Connections {
        target: MyOstrel
        function onInvited(caller) { QMLManager.showView("PopUpInvite.qml", { "caller": caller }) }
        function onMessagePopup(text, caption) { QMLManager.showView("PopUp.qml", { "caption": caption, "body": text }) }
    }

    Component.onCompleted: MyOstrel.ostrelViewCreated()
}
