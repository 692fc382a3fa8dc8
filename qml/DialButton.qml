import QtQuick 2.15
import "Style.js" as Style

// One key of the dial pad.
Rectangle {
    id: key
    property string label: ""
    signal clicked()
    width: 70
    height: 36
    radius: 4
    color: mouse.pressed ? Qt.darker(Style.ostrelBlue, 1.2) : Style.ostrelBlue
    Text {
        anchors.centerIn: parent
        color: "white"
        font.pixelSize: 15
        textFormat: Text.PlainText
        text: key.label
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        onClicked: key.clicked()
    }
}
