import QtQuick 2.15

// A 32 x 32 icon inside a list row. Its mouse area takes the presses, so
// the row below does not react to a click on the icon. Folds to width 0
// when not shown (animated with anima).
Item {
    id: icon
    property bool show: true
    property bool anima: true
    property alias source: image.source
    property alias mouse: mouseArea
    signal clicked()

    width: show ? 32 : 0
    height: 32
    visible: width > 0
    clip: true
    Behavior on width {
        enabled: icon.anima
        NumberAnimation { duration: 150 }
    }

    MyImage {
        id: image
        anchors.centerIn: parent
        width: 32
        height: 32
        fillMode: Image.PreserveAspectFit
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        anchors.margins: HITBOX_WORKAROUND ? -5 : 0
        enabled: icon.show
        cursorShape: Qt.PointingHandCursor
        onClicked: icon.clicked()
    }
}
