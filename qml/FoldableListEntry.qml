import QtQuick 2.15
import "Style.js" as Style

// A row of the side-panel lists: "h" high while shown, folded to nothing
// when not (animated, except while the list scrolls, where rows must not
// move under the finger), highlighted when selected, a 1 px line below.
Rectangle {
    id: entry
    property int h: 40
    property bool show: true
    property bool isSelected: false
    // The list sets this while it moves; the attached ListView covers rows
    // that are delegates of a ListView.
    property bool scrolling: ListView.view ? ListView.view.moving : false

    width: parent ? parent.width : 0
    height: show ? h : 0
    visible: height > 0
    clip: true
    color: isSelected ? Style.listHighlightColor : Style.listBGColor
    Behavior on height {
        enabled: !entry.scrolling
        NumberAnimation { duration: 150 }
    }

    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: Style.lightBorderColor
        z: 10
    }
}
