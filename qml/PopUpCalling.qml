import QtQuick 2.15
import CMyOstrel 1.0

// An outgoing call: "Searching for ...", then "Calling ..." once the
// controller has the call, until it is set up, fails or the user cancels.
// Opened with retry, a failure other than a refusal shows its text and
// calls again after 30 s, counting down. There is one at a time: a newer
// one cancels the call of the older one.
PopUp {
    id: calling
    objectName: "popUpCalling"
    property string callee: ""
    property bool retry: false
    property int soundInterval: 3000
    property int retryDelay: 30000
    property string progress: qsTr("Searching for %1...").arg(callee)
    // Seconds left until the retry; -1 while none is pending.
    property int retrySeconds: -1
    readonly property bool retryPending: retryTimer.running
    property bool started: false

    visible: MyOstrel.isConnected && !closed
    caption: qsTr("Calling %1").arg(callee)
    body: retryPending ? progress + "\n\n" + qsTr("Automatically retry in %1 seconds...").arg(retrySeconds) : progress
    bodyFormat: Text.PlainText
    buttonText1: qsTr("Cancel")

    onAccepted: MyOstrel.slot_cancel_call(callee)
    onRejected: if (allowCancel) MyOstrel.slot_cancel_call(callee)
    onClosing: {
        retryTimer.stop()
        countDown.stop()
        if (topLevel.callingPopUp === calling)
            topLevel.callingPopUp = null
    }

    function startCall() {
        started = true
        MyOstrel.slot_start_call(callee)
    }

    // The wait tone, while no retry is pending.
    Timer {
        interval: calling.soundInterval
        repeat: true
        running: !calling.retryPending && !calling.isClosing
        onTriggered: MyOstrel.slot_playSound("wait.wav")
    }

    Timer {
        id: retryTimer
        interval: calling.retryDelay
        onTriggered: {
            countDown.stop()
            calling.retrySeconds = -1
            calling.progress = qsTr("Searching for %1...").arg(calling.callee)
            calling.startCall()
        }
    }

    // Counts the shown seconds down from 30 to 0 in step with the retry.
    Timer {
        id: countDown
        interval: calling.retryDelay / 30
        repeat: true
        onTriggered: calling.retrySeconds = Math.max(0, calling.retrySeconds - 1)
    }

    Connections {
        target: MyOstrel
        function onIsConnectedChanged() {
            if (MyOstrel.isConnected && !calling.started && !calling.isClosing)
                calling.startCall()
        }
        function onCallCreated() { calling.progress = qsTr("Calling %1...").arg(calling.callee) }
        function onCallCreationEnded() { calling.close() }
        function onCallFailed(participant_name, reason, err_text) {
            if (calling.isClosing)
                return
            if (!calling.retry || reason === CMyOstrel.REJECT_REASON_CALL_REJECTED
                    || reason === CMyOstrel.REJECT_REASON_CALL_CANCELED) {
                topLevel.loadView("PopUp.qml", { "caption": participant_name, "body": err_text,
                                                 "bodyFormat": Text.PlainText })
                calling.close()
                return
            }
            calling.progress = err_text
            calling.retrySeconds = 30
            retryTimer.restart()
            countDown.restart()
        }
    }

    Component.onCompleted: {
        var older = topLevel.callingPopUp
        topLevel.callingPopUp = calling
        if (older && older !== calling)
            older.rejected()
        if (MyOstrel.isConnected)
            startCall()
    }
}
