import QtQuick 2.15
import QtQuick.Controls 2.15

// An incoming call: rings every 3 s until the user answers or the call
// is set up.
PopUpFrame {
    id: invite
    objectName: "popUpInvite"
    property string caller: ""
    property int rings: 0
    property bool answered: false
    title: qsTr("incoming call from")

    Column {
        spacing: 12
        width: parent.width
        Text { width: parent.width; wrapMode: Text.WordWrap; textFormat: Text.PlainText; text: invite.caller }
        Row {
            spacing: 8
            Button {
                objectName: "acceptButton"
                text: qsTr("Accept")
                onClicked: { invite.answered = true; MyOstrel.slot_accept_call(invite.caller); invite.close() }
            }
            Button {
                objectName: "rejectButton"
                text: qsTr("Reject")
                onClicked: invite.close()
            }
        }
    }

    Timer {
        interval: 3000
        repeat: true
        running: true
        onTriggered: {
            invite.rings += 1
            MyOstrel.slot_playSound("ring.wav", invite.rings % 2 === 1)
        }
    }

    onClosed: if (!answered) MyOstrel.slot_reject_call(caller)

    Connections {
        target: MyOstrel
        function onCallCreationEnded() { invite.answered = true; invite.close() }
    }
}
