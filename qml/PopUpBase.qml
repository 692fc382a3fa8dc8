import QtQuick 2.15
import "Style.js" as Style

// What every dialog shares: a box centred over the view below, which a
// dimmed backdrop keeps from being clicked (the dialog is modal), a fade in
// and out, and the keys. Escape (or Back) rejects when cancelling is
// allowed, Return and Enter accept. A native or QML callbackObject is told
// the answer through the functions named by acceptedCallback and
// rejectedCallback. close() fades the box out and, with shouldClose,
// destroys it.
Rectangle {
    id: popUp
    property bool shouldClose: true
    property bool allowCancel: true
    property var callbackObject: null
    property string acceptedCallback: "popUpAccepted"
    property string rejectedCallback: "popUpRejected"
    // The control that gets the keyboard focus when the dialog opens (and
    // again when a dialog above it closes); the box itself without one.
    property Item initialFocus: null
    readonly property bool isClosing: fadeOut.running || closed
    property bool closed: false
    // Set just before the dialog destroys itself, as against going down
    // with the whole view when the program ends.
    property bool destroyingItself: false
    signal accepted()
    signal rejected()
    signal closing()

    anchors.centerIn: parent
    z: 100
    color: Style.listBGColor
    radius: 4
    opacity: 0

    // The modal backdrop: the size of the view below, every click and wheel
    // turn ends here.
    Rectangle {
        id: backdrop
        objectName: popUp.objectName !== "" ? popUp.objectName + "Backdrop" : ""
        x: -popUp.x
        y: -popUp.y
        z: -2
        width: popUp.parent ? popUp.parent.width : 0
        height: popUp.parent ? popUp.parent.height : 0
        color: "black"
        opacity: 0.4
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel.accepted = true
        }
    }

    BorderImage {
        anchors { fill: parent; margins: -12; topMargin: -7; bottomMargin: -17 }
        z: -1
        source: "png/shadow.png"
        border { left: 24; top: 24; right: 24; bottom: 24 }
        opacity: 0.3 * popUp.opacity
    }

    // The box takes the clicks that no control of the dialog takes.
    MouseArea {
        anchors.fill: parent
        z: -0.5
        acceptedButtons: Qt.AllButtons
        onClicked: if (!popUp.initialFocus || !popUp.initialFocus.activeFocus) popUp.restoreFocus()
    }

    Keys.onEscapePressed: if (allowCancel) rejected()
    Keys.onBackPressed: if (allowCancel) rejected()
    Keys.onReturnPressed: accepted()
    Keys.onEnterPressed: accepted()

    onAccepted: {
        if (callbackObject && typeof callbackObject[acceptedCallback] === "function")
            callbackObject[acceptedCallback]()
    }

    onRejected: {
        if (!allowCancel)
            return
        if (callbackObject && typeof callbackObject[rejectedCallback] === "function")
            callbackObject[rejectedCallback]()
        close()
    }

    function restoreFocus() {
        if (initialFocus)
            initialFocus.forceActiveFocus()
        else
            popUp.forceActiveFocus()
    }

    // Shows a dialog again that closed without being destroyed (shouldClose
    // false), as if it had just opened.
    function reopen() {
        fadeOut.stop()
        closed = false
        visible = true
        restoreFocus()
        fadeIn.start()
    }

    function close() {
        if (isClosing)
            return
        fadeIn.stop()
        closing()
        fadeOut.start()
    }

    // The topmost other view of the container gets the focus back.
    function focusBelow() {
        if (!parent)
            return
        var views = parent.children
        for (var i = views.length - 1; i >= 0; --i) {
            var view = views[i]
            if (view === popUp || !view.visible || view.isClosing)
                continue
            if (typeof view.restoreFocus === "function")
                view.restoreFocus()
            else
                view.forceActiveFocus()
            return
        }
    }

    NumberAnimation { id: fadeIn; target: popUp; property: "opacity"; to: 1; duration: 150 }
    NumberAnimation {
        id: fadeOut
        target: popUp
        property: "opacity"
        to: 0
        duration: 150
        onFinished: {
            popUp.closed = true
            popUp.visible = false
            popUp.focusBelow()
            if (popUp.shouldClose) {
                popUp.destroyingItself = true
                popUp.destroy()
            }
        }
    }

    Component.onCompleted: {
        restoreFocus()
        fadeIn.start()
    }
}
