import QtQuick 2.15
import QtQuick.Controls 2.15

// An outgoing call: searching, then calling, until the callee joins,
// refuses or the user cancels. Opened with "retry", a busy, locked or
// unreachable callee is called again after 30 s.
PopUpFrame {
    id: calling
    objectName: "popUpCalling"
    property string callee: ""
    property bool retry: false
    property string body: qsTr("Searching for %1...").arg(callee)
    title: qsTr("Calling %1").arg(callee)

    Column {
        spacing: 12
        width: parent.width
        Text {
            objectName: "callingBody"
            width: parent.width
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            text: calling.body
        }
        Button {
            objectName: "cancelButton"
            text: qsTr("Cancel")
            onClicked: calling.cancel()
        }
    }

    function start() {
        if (MyOstrel.isConnected)
            MyOstrel.slot_start_call(callee)
    }

    function cancel() {
        MyOstrel.slot_cancel_call(callee)
        close()
    }

    Timer {
        id: waitSound
        interval: 3000
        repeat: true
        running: !retryTimer.running
        onTriggered: MyOstrel.slot_playSound("wait.wav")
    }

    Timer {
        id: retryTimer
        interval: 30000
        onTriggered: calling.start()
    }

    Connections {
        target: MyOstrel
        function onIsConnectedChanged(state) { if (state) calling.start() }
        function onCallCreated(callee) { calling.body = qsTr("Calling %1...").arg(calling.callee) }
        function onCallCreationEnded() { calling.close() }
        function onCallFailed(participant_name, reason, err_text) {
            if (calling.retry && reason !== CMyOstrel.REJECT_REASON_CALL_REJECTED
                    && reason !== CMyOstrel.REJECT_REASON_CALL_CANCELED) {
                calling.body = err_text
                retryTimer.restart()
                return
            }
            QMLManager.showView("PopUp.qml", { "caption": participant_name, "body": err_text })
            calling.close()
        }
    }

    Component.onCompleted: {
        // One call at a time: an older calling pop-up is cancelled first.
        var siblings = parent.children
        for (var i = 0; i < siblings.length; ++i)
            if (siblings[i] !== calling && siblings[i].objectName === "popUpCalling")
                siblings[i].cancel()
        start()
    }
}
