import QtQuick 2.15
import "Style.js" as Style

// The one tool-tip of the window, owned by the root view. Areas show it
// with a text at a point of the root and hide it again.
Rectangle {
    id: tip
    property string text: ""
    property Item owner: null

    visible: false
    z: 1000
    width: label.implicitWidth + 12
    height: label.implicitHeight + 8
    radius: 3
    color: Style.toolTipColor
    border.width: 1
    border.color: Style.lightBorderColor

    // Places the tip below-right of (x, y), kept inside the parent.
    function showAt(text, x, y, area) {
        tip.text = text
        tip.owner = area
        var px = x + 12, py = y + 18
        if (parent) {
            px = Math.max(0, Math.min(px, parent.width - width))
            py = py + height > parent.height ? y - height - 4 : py
        }
        tip.x = px
        tip.y = py
        tip.visible = text !== ""
    }

    function hide(area) {
        if (area === undefined || area === owner) {
            tip.visible = false
            tip.owner = null
        }
    }

    MyText {
        id: label
        anchors.centerIn: parent
        text: tip.text
        color: Style.titleTextColor
        font.pixelSize: Style.dialogFontSize - 1
    }
}
