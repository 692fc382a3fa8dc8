import QtQuick 2.15
import QtTest 1.15
import CMyOstrel 1.0

ViewsCase {
    name: "CallDialogs"

    readonly property string bert: "Bert/bert@example.org"

    function openCalling(extra) {
        var params = { "callee": bert, "retry": false, "soundInterval": 40, "retryDelay": 600 }
        for (var k in extra)
            params[k] = extra[k]
        return open("PopUpCalling.qml", params)
    }

    function test_the_call_starts_once_connected_data() {
        return [ { tag: "connected", connected: true }, { tag: "connecting", connected: false } ]
    }

    function test_the_call_starts_once_connected(data) {
        MyOstrel.isConnected = data.connected
        var calling = data.connected ? openCalling({}) : null
        if (!data.connected) {
            root.loadView("PopUpCalling.qml", { "callee": bert, "soundInterval": 40 })
            tryVerify(function() { return findNamed(root, "popUpCalling") !== null })
            calling = findNamed(root, "popUpCalling")
            wait(100)
            compare(MyOstrel.count("slot_start_call"), 0)
            compare(calling.visible, false)
            MyOstrel.isConnected = true
        }
        tryCompare(calling, "visible", true)
        compare(MyOstrel.calls.filter(function(c) { return c.indexOf("slot_start_call") === 0 }), ["slot_start_call(" + bert + ")"])
        compare(named(calling, "popUpCaption").text, "Calling " + bert)
        compare(named(calling, "popUpBody").text, "Searching for " + bert + "...")
        compare(root.callingPopUp, calling)
        MyOstrel.callCreated(bert)
        compare(named(calling, "popUpBody").text, "Calling " + bert + "...")
        // The wait tone repeats while the call is set up.
        tryVerify(function() { return MyOstrel.count("slot_playSound") >= 2 })
        compare(MyOstrel.last("slot_playSound")[0], "wait.wav")
        MyOstrel.callCreationEnded()
        waitClosed(calling)
        compare(MyOstrel.count("slot_cancel_call"), 0)
        compare(root.callingPopUp, null)
    }

    function test_failures_data() {
        return [
            { tag: "no retry", retry: false, reason: CMyOstrel.REJECT_REASON_NOT_FOUND, retries: false },
            { tag: "rejected", retry: true, reason: CMyOstrel.REJECT_REASON_CALL_REJECTED, retries: false },
            { tag: "canceled", retry: true, reason: CMyOstrel.REJECT_REASON_CALL_CANCELED, retries: false },
            { tag: "not found, retry", retry: true, reason: CMyOstrel.REJECT_REASON_NOT_FOUND, retries: true },
            { tag: "locked, retry", retry: true, reason: CMyOstrel.REJECT_REASON_CONF_LOCKED, retries: true },
        ]
    }

    function test_failures(data) {
        // Long enough a retry delay that the checks below happen before it ends.
        var calling = openCalling({ "retry": data.retry, "retryDelay": 3000 })
        MyOstrel.callFailed(bert, data.reason, "<b>Bert</b> is not online")
        if (!data.retries) {
            waitClosed(calling)
            tryVerify(function() { return findNamed(root, "popUp") !== null })
            var message = findNamed(root, "popUp")
            compare(named(message, "popUpCaption").text, bert)
            compare(named(message, "popUpBody").text, "<b>Bert</b> is not online")
            compare(named(message, "popUpBody").textFormat, Text.PlainText)
            compare(MyOstrel.count("slot_start_call"), 1)
            return
        }
        compare(calling.retryPending, true)
        var body = named(calling, "popUpBody")
        compare(body.text, "<b>Bert</b> is not online\n\nAutomatically retry in 30 seconds...")
        // No wait tone while the retry is pending.
        var sounds = MyOstrel.count("slot_playSound")
        tryVerify(function() { return calling.retrySeconds < 30 }, 5000, "the count runs down")
        verify(body.text.indexOf("Automatically retry in " + calling.retrySeconds + " seconds...") > 0)
        compare(MyOstrel.count("slot_playSound"), sounds)
        tryVerify(function() { return MyOstrel.count("slot_start_call") === 2 }, 5000, "called again")
        compare(body.text, "Searching for " + bert + "...")
        compare(calling.retryPending, false)
        verify(views().indexOf(calling) >= 0)
    }

    function test_the_user_cancels_data() {
        return [
            { tag: "button", how: "button" },
            { tag: "Escape", how: Qt.Key_Escape },
            { tag: "Return", how: Qt.Key_Return },
        ]
    }

    function test_the_user_cancels(data) {
        var calling = openCalling({})
        if (data.how === "button")
            clickItem(named(calling, "popUpButton1"))
        else
            keyClick(data.how)
        waitClosed(calling)
        compare(MyOstrel.count("slot_cancel_call"), 1)
        compare(MyOstrel.last("slot_cancel_call"), [bert])
    }

    function test_a_second_call_dialog_cancels_the_first() {
        var first = openCalling({})
        var second = openCalling({ "callee": "Carl/carl@example.org" })
        waitClosed(first, "the first dialog")
        compare(MyOstrel.records.filter(function(r) { return r.name === "slot_cancel_call" }).map(function(r) { return r.args[0] }),
                [bert])
        compare(root.callingPopUp, second)
        verify(views().indexOf(second) >= 0)
    }

    function test_invite_data() {
        return [
            { tag: "accept", how: "popUpButton1", slot: "slot_accept_call" },
            { tag: "reject", how: "popUpButton2", slot: "slot_reject_call" },
            { tag: "Escape rejects", how: Qt.Key_Escape, slot: "slot_reject_call" },
        ]
    }

    function test_invite(data) {
        var invite = open("PopUpInvite.qml", { "caller": "<i>Bert</i>", "ringInterval": 40 })
        compare(named(invite, "popUpCaption").text, "incoming call from")
        compare(named(invite, "popUpBody").text, "<i>Bert</i>")
        compare(named(invite, "popUpBody").textFormat, Text.PlainText)
        tryVerify(function() { return MyOstrel.count("slot_playSound") >= 3 })
        var rings = MyOstrel.records.filter(function(r) { return r.name === "slot_playSound" }).slice(0, 3)
        compare(rings.map(function(r) { return r.args[0] + " " + r.args[1] }), ["ring.wav true", "ring.wav false", "ring.wav true"])
        if (typeof data.how === "string")
            clickItem(named(invite, data.how))
        else
            keyClick(data.how)
        waitClosed(invite)
        compare(MyOstrel.last(data.slot), ["<i>Bert</i>"])
        compare(MyOstrel.count("slot_accept_call") + MyOstrel.count("slot_reject_call"), 1)
    }

    function test_invite_closes_when_the_call_is_set_up() {
        var invite = open("PopUpInvite.qml", { "caller": "Bert" })
        MyOstrel.callCreationEnded()
        waitClosed(invite)
        compare(MyOstrel.count("slot_reject_call"), 0)
    }

    function test_record_dialog_data() {
        return [
            { tag: "open folder", button: "popUpButton1", slot: "slot_openRecord" },
            { tag: "play file", button: "popUpButton2", slot: "slot_playRecord" },
            { tag: "Escape does neither", button: "", slot: "" },
        ]
    }

    function test_record_dialog(data) {
        var record = open("PopUpRecord.qml", {})
        compare(named(record, "popUpCaption").text, "Record finish")
        if (data.button !== "")
            clickItem(named(record, data.button))
        else
            keyClick(Qt.Key_Escape)
        waitClosed(record)
        compare(MyOstrel.calls, data.slot !== "" ? [data.slot + "()"] : [])
    }
}
