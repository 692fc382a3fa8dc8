import QtQuick 2.15
import "Style.js" as Style

// The pill-shaped push button of the dialogs. Space or Return presses it
// while it has the keyboard focus.
Rectangle {
    id: button
    property string text: ""
    signal clicked()

    height: 32
    width: Math.max(70, label.implicitWidth + 32)
    radius: height / 2
    color: enabled ? (mouse.pressed ? Qt.darker(Style.ostrelBlue, 1.2) : Style.ostrelBlue) : Style.disabledButtonColor
    border.width: activeFocus ? 2 : 0
    border.color: Qt.darker(Style.ostrelBlue, 1.6)

    MyText {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: "white"
        font.bold: true
        font.pixelSize: Style.dialogFontSize
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        anchors.margins: HITBOX_WORKAROUND ? -5 : 0
        cursorShape: Qt.PointingHandCursor
        onClicked: if (button.enabled) button.clicked()
    }

    Keys.onSpacePressed: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
}
