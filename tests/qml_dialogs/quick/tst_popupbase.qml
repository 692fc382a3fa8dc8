import QtQuick 2.15
import QtTest 1.15

ViewsCase {
    name: "PopUpBase"

    QtObject {
        id: callback
        property int accepts: 0
        property int rejects: 0
        function popUpAccepted() { ++accepts }
        function popUpRejected() { ++rejects }
    }

    function test_a_missing_file_is_reported_and_nothing_is_created() {
        var before = container().children.length
        ignoreWarning(new RegExp("^Error loading component: NoSuchView\\.qml\\n.*"))
        root.loadView("NoSuchView.qml", {})
        wait(200)
        compare(container().children.length, before)
    }

    function test_parameters_and_handlers_reach_the_new_view() {
        var said = []
        var popUp = open("PopUp.qml", { "caption": "Hello", "body": "World", "buttonText2": "No" },
                         { "accepted": function() { said.push("yes") }, "rejected": function() { said.push("no") } })
        compare(named(popUp, "popUpCaption").text, "Hello")
        compare(named(popUp, "popUpBody").text, "World")
        clickItem(named(popUp, "popUpButton2"))
        compare(said, ["no"])
        waitClosed(popUp)
    }

    function test_keys_data() {
        return [
            { tag: "Escape, cancel allowed", allowCancel: true, key: Qt.Key_Escape, closes: true, accepts: 0, rejects: 1 },
            { tag: "Escape, cancel refused", allowCancel: false, key: Qt.Key_Escape, closes: false, accepts: 0, rejects: 0 },
            { tag: "Back, cancel refused", allowCancel: false, key: Qt.Key_Back, closes: false, accepts: 0, rejects: 0 },
            { tag: "Return accepts", allowCancel: true, key: Qt.Key_Return, closes: true, accepts: 1, rejects: 0 },
            { tag: "Enter accepts without cancel", allowCancel: false, key: Qt.Key_Enter, closes: true, accepts: 1, rejects: 0 },
        ]
    }

    function test_keys(data) {
        callback.accepts = 0
        callback.rejects = 0
        var popUp = open("PopUp.qml", { "body": "Question", "buttonText2": "No", "allowCancel": data.allowCancel,
                                        "callbackObject": callback })
        verify(popUp.activeFocus, "the pop-up takes the keyboard focus")
        keyClick(data.key)
        if (data.closes) {
            waitClosed(popUp)
        } else {
            wait(300)
            verify(views().indexOf(popUp) >= 0, "still open")
            compare(popUp.opacity, 1)
        }
        compare(callback.accepts, data.accepts)
        compare(callback.rejects, data.rejects)
    }

    function test_the_second_button_does_not_reject_when_cancel_is_refused() {
        callback.rejects = 0
        var popUp = open("PopUp.qml", { "buttonText2": "No", "allowCancel": false, "callbackObject": callback })
        clickItem(named(popUp, "popUpButton2"))
        wait(300)
        verify(views().indexOf(popUp) >= 0)
        compare(callback.rejects, 0)
    }

    function test_buttons_data() {
        return [
            { tag: "one button", buttonText2: "", visibleButtons: 1 },
            { tag: "two buttons", buttonText2: "Cancel", visibleButtons: 2 },
        ]
    }

    function test_buttons(data) {
        var popUp = open("PopUp.qml", { "body": "Short", "buttonText2": data.buttonText2 })
        var one = named(popUp, "popUpButton1")
        var two = named(popUp, "popUpButton2")
        compare(two.visible, data.visibleButtons === 2)
        // The visible buttons sit centred in the box.
        var left = one.mapToItem(popUp, 0, 0).x
        var last = data.visibleButtons === 2 ? two : one
        var right = last.mapToItem(popUp, last.width, 0).x
        fuzzyCompare((left + right) / 2, popUp.width / 2, 1)
        // Width: at least 240 of content with 20 on either side.
        verify(popUp.width >= 280, "width " + popUp.width)
    }

    function test_the_box_is_modal() {
        var below = Qt.createQmlObject("import QtQuick 2.15; MouseArea { anchors.fill: parent; property int clicks: 0; onClicked: ++clicks }",
                                       container())
        var popUp = open("PopUp.qml", { "body": "Modal" })
        mouseClick(root, 10, 10)
        mouseClick(root, root.width - 10, root.height - 10)
        compare(below.clicks, 0)
        below.destroy()
    }

    function test_a_link_opens_its_view_and_rejects() {
        callback.rejects = 0
        var popUp = open("PopUp.qml", { "body": "Failed", "linkText": "check", "linkedView": "PopUpLogin.qml",
                                        "linkedViewParams": { "showRegister": true }, "doQuit": true,
                                        "callbackObject": callback })
        clickItem(named(popUp, "popUpLink"))
        waitClosed(popUp)
        tryVerify(function() { return findNamed(root, "popUpLogin") !== null })
        compare(findNamed(root, "popUpLogin").showRegister, true)
        compare(callback.rejects, 1)
        // Following the link goes on: the program does not end.
        compare(Fakes.qmlManager.count("restartApplication"), 0)
    }

    function test_a_dialog_that_is_not_to_be_closed_hides_and_comes_back() {
        var popUp = open("PopUp.qml", { "body": "Kept", "shouldClose": false })
        popUp.close()
        tryVerify(function() { return !popUp.visible })
        verify(container().children.length > 0 && popUp.closed)
        popUp.reopen()
        tryVerify(function() { return popUp.visible && popUp.opacity === 1 })
        popUp.destroy()
    }

    function test_focus_returns_to_the_dialog_below() {
        var lower = open("PopUpLogin.qml", {})
        var upper = open("PopUp.qml", { "body": "On top" })
        keyClick(Qt.Key_Return)
        waitClosed(upper)
        tryVerify(function() { return named(lower, "loginMail").activeFocus })
    }

    function test_a_body_is_plain_text_unless_rich_text_is_asked_for() {
        var plain = open("PopUp.qml", { "body": "<img src=\"http://127.0.0.1:1/x.png\">Eve" })
        compare(named(plain, "popUpBody").textFormat, Text.PlainText)
        compare(named(plain, "popUpBody").text, "<img src=\"http://127.0.0.1:1/x.png\">Eve")
        var rich = open("PopUp.qml", { "body": "Click <a href='https://example.org/'>here</a>", "bodyFormat": Text.RichText })
        compare(named(rich, "popUpBody").textFormat, Text.RichText)
        plain.close()
        rich.close()
        waitClosed(plain)
        waitClosed(rich)
    }

    function test_the_buttons_answer_through_clickButton() {
        callback.accepts = 0
        callback.rejects = 0
        var popUp = open("PopUp.qml", { "body": "Call?", "buttonText1": "Call", "buttonText2": "Cancel",
                                        "callbackObject": callback })
        popUp.clickButton(1)
        compare(callback.accepts, 1)
        waitClosed(popUp)
        var second = open("PopUp.qml", { "body": "Call?", "buttonText1": "Call", "buttonText2": "Cancel",
                                         "callbackObject": callback })
        second.clickButton(2)
        compare(callback.rejects, 1)
        waitClosed(second)
    }
}
