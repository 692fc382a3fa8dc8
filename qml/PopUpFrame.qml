import QtQuick 2.15

// The shared frame of the pop-ups: a dimmed backdrop and a titled box.
// close() emits closed and removes the pop-up.
Rectangle {
    id: frame
    anchors.fill: parent
    color: "#80000000"
    property string title: ""
    default property alias content: box.data
    signal closed()

    function close() {
        closed()
        frame.destroy()
    }

    MouseArea { anchors.fill: parent }

    Rectangle {
        width: Math.min(parent.width - 40, 460)
        height: titleText.height + box.childrenRect.height + 60
        anchors.centerIn: parent
        radius: 6
        color: "white"
        Text {
            id: titleText
            objectName: "popUpCaption"
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
            font.pixelSize: 18
            font.bold: true
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            text: frame.title
        }
        Item {
            id: box
            anchors { left: parent.left; right: parent.right; top: titleText.bottom; margins: 16 }
            height: childrenRect.height
        }
    }
}
