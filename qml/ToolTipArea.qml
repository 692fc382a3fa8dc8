import QtQuick 2.15

// Hovering shows "text" in the window's tool-tip after a short rest;
// leaving hides it. Clicks go through to the items below.
MouseArea {
    id: area
    property string text: ""
    property int delay: 600

    anchors.fill: parent
    hoverEnabled: true
    acceptedButtons: Qt.NoButton
    propagateComposedEvents: true

    // The root view carries the tool-tip; it is the first ancestor that has one.
    function globalTip() {
        for (var p = area.parent; p; p = p.parent)
            if (p.toolTip !== undefined && p.toolTip !== null)
                return p.toolTip
        return null
    }

    Timer {
        id: rest
        interval: area.delay
        onTriggered: {
            var tip = area.globalTip()
            if (!tip || area.text === "" || !area.containsMouse)
                return
            var at = area.mapToItem(tip.parent, area.mouseX, area.mouseY)
            tip.showAt(area.text, at.x, at.y, area)
        }
    }

    onContainsMouseChanged: {
        if (containsMouse) {
            rest.restart()
        } else {
            rest.stop()
            var tip = globalTip()
            if (tip)
                tip.hide(area)
        }
    }
    onPositionChanged: if (containsMouse) rest.restart()
    Component.onDestruction: {
        var tip = globalTip()
        if (tip)
            tip.hide(area)
    }
}
