import QtQuick 2.15
import "Style.js" as Style

// A check box with its label; Space or a click toggles it.
FocusScope {
    id: line
    property string text: ""
    property bool checked: false
    signal toggled(bool checked)

    implicitWidth: box.width + 8 + label.implicitWidth
    implicitHeight: Math.max(box.height, label.implicitHeight)
    activeFocusOnTab: true

    function toggle() {
        checked = !checked
        toggled(checked)
    }

    Keys.onSpacePressed: toggle()

    Rectangle {
        id: box
        objectName: line.objectName !== "" ? line.objectName + "Box" : ""
        width: 18
        height: 18
        radius: 3
        anchors.verticalCenter: parent.verticalCenter
        color: "white"
        border.width: line.activeFocus ? 2 : 1
        border.color: line.activeFocus ? Style.ostrelBlue : Style.lightBorderColor
        MyImage {
            anchors.fill: parent
            anchors.margins: 2
            visible: line.checked
            source: "svg/check.svg"
        }
    }

    MyText {
        id: label
        anchors { left: box.right; leftMargin: 8; verticalCenter: parent.verticalCenter }
        text: line.text
        color: Style.titleTextColor
        font.pixelSize: Style.dialogFontSize
    }

    MouseArea {
        anchors.fill: parent
        anchors.margins: HITBOX_WORKAROUND ? -5 : 0
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            line.forceActiveFocus()
            line.toggle()
        }
    }
}
