import QtQuick 2.15

// One icon of a tile's button bar; its height folds when it is not shown.
Item {
    id: barIcon
    property bool show: true
    property alias source: image.source
    property alias overlay: overlayImage.source
    property bool hovered: mouse.containsMouse
    signal clicked()

    width: 80
    height: show ? 48 : 0
    visible: height > 0
    clip: true
    Behavior on height { NumberAnimation { duration: 200 } }

    Image {
        id: image
        anchors.centerIn: parent
        width: 40; height: 40
        sourceSize { width: 40; height: 40 }
        Image {
            id: overlayImage
            anchors { right: parent.right; bottom: parent.bottom }
            width: 18; height: 18
            sourceSize { width: 18; height: 18 }
            visible: source != ""
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: barIcon.clicked()
    }
}
