import QtQuick 2.15

// The mouse area over a shown picture. On the share tile, while the own
// user steers the sharer's application, it sends the mouse in picture
// coordinates; its keyboard focus makes the event filter send the keys.
// The first click only takes the focus.
MouseArea {
    id: area
    property int pictureWidth: 0
    property bool isShareTile: false
    property bool appShareActive: false
    // Picture pixels per area pixel.
    readonly property real pictureScale: width > 0 ? pictureWidth / width : 1

    acceptedButtons: Qt.LeftButton | Qt.MiddleButton | Qt.RightButton
    hoverEnabled: true
    cursorShape: appShareActive ? Qt.CrossCursor : isShareTile ? Qt.ForbiddenCursor : Qt.ArrowCursor

    function px(v) { return Math.round(v * pictureScale) }

    onPositionChanged: {
        if (appShareActive)
            MyOstrel.slot_sendAppShareMouseMoved(mouse.buttons, mouse.modifiers, px(mouse.x), px(mouse.y))
    }
    onPressed: {
        if (activeFocus && appShareActive)
            MyOstrel.slot_sendAppShareMousePressed(mouse.button, mouse.modifiers, px(mouse.x), px(mouse.y))
    }
    onReleased: {
        if (!activeFocus) {
            forceActiveFocus()
            return
        }
        if (appShareActive)
            MyOstrel.slot_sendAppShareMouseReleased(mouse.button, mouse.modifiers, px(mouse.x), px(mouse.y))
    }
    onWheel: {
        if (!appShareActive)
            return
        var dx, dy
        if (wheel.pixelDelta.x === 0 && wheel.pixelDelta.y === 0) {
            dx = wheel.angleDelta.x / 120
            dy = wheel.angleDelta.y / 120
        } else {
            dx = wheel.pixelDelta.x
            dy = wheel.pixelDelta.y
        }
        MyOstrel.slot_sendAppShareMouseWheel(wheel.buttons, wheel.modifiers, dx, dy)
    }
    // The event filter sends the keys while this area has the focus.
    function tellFocus(state) {
        if (QMLManager && "hasAppShareCtrlAreaFocus" in QMLManager)
            QMLManager.hasAppShareCtrlAreaFocus = state
    }
    onActiveFocusChanged: tellFocus(activeFocus)
    Component.onDestruction: tellFocus(false)
}
