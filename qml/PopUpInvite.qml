import QtQuick 2.15

// An incoming call. It rings every three seconds, alternating the beep,
// until the user answers or the controller has set the call up.
PopUp {
    id: invite
    objectName: "popUpInvite"
    property string caller: ""
    property int ringInterval: 3000
    property int rings: 1
    caption: qsTr("incoming call from")
    body: caller
    bodyFormat: Text.PlainText
    buttonText1: qsTr("Accept")
    buttonText2: qsTr("Reject")

    onAccepted: MyOstrel.slot_accept_call(caller)
    onRejected: MyOstrel.slot_reject_call(caller)

    Timer {
        interval: invite.ringInterval
        repeat: true
        running: !invite.isClosing
        onTriggered: {
            MyOstrel.slot_playSound("ring.wav", invite.rings % 2 === 1)
            invite.rings += 1
        }
    }

    Connections {
        target: MyOstrel
        function onCallCreationEnded() { invite.close() }
    }
}
