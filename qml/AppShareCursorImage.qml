import QtQuick 2.15

// The sharer's mouse cursor over the shared picture, from the tile's cursor
// image and position (picture pixels, scaled to the shown size).
Image {
    id: cursor
    property var item: null
    property real pictureScale: 1
    // Only the share tile has a cursor to draw; the provider knows no other.
    property bool active: false
    readonly property point cursorPos: item ? item.cursorPos : Qt.point(0, 0)
    readonly property point cursorOffs: item ? item.cursorOffs : Qt.point(0, 0)

    cache: false
    source: active ? "image://myimageprovider/cursor.png" : ""
    visible: active && cursorPos.x !== 0 && cursorPos.y !== 0
    x: (cursorPos.x - cursorOffs.x) / pictureScale
    y: (cursorPos.y - cursorOffs.y) / pictureScale
    width: sourceSize.width / pictureScale
    height: sourceSize.height / pictureScale
    Behavior on x { NumberAnimation { duration: 400 } }
    Behavior on y { NumberAnimation { duration: 400 } }

    function reload() {
        if (!active)
            return
        source = ""
        source = "image://myimageprovider/cursor.png"
    }
}
