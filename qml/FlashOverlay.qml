import QtQuick 2.15
import QtGraphicalEffects 1.0

// A state change shown over a tile: the icon grows from half to full size
// in the middle of the tile and fades in and out again, over a blurred copy
// of itself.
Item {
    id: overlay
    property string lastImage: ""

    function flash(image) {
        lastImage = image
        icon.source = image
        anim.restart()
    }

    Item {
        id: holder
        anchors.centerIn: parent
        width: Math.max(100, overlay.width * 0.6)
        height: Math.max(100, overlay.height * 0.6)
        opacity: 0
        scale: 0.5

        Image {
            id: icon
            objectName: "flashIcon"
            anchors.fill: parent
            fillMode: Image.PreserveAspectFit
            sourceSize { width: holder.width; height: holder.height }
            visible: false
        }
        GaussianBlur {
            anchors.fill: icon
            source: icon
            radius: 16
            samples: 32
            deviation: 6
        }
        Image {
            anchors.fill: parent
            fillMode: Image.PreserveAspectFit
            sourceSize { width: holder.width; height: holder.height }
            source: icon.source
        }
    }

    ParallelAnimation {
        id: anim
        SequentialAnimation {
            NumberAnimation { target: holder; property: "opacity"; from: 0; to: 0.5; duration: 200 }
            NumberAnimation { target: holder; property: "opacity"; to: 0; duration: 800 }
        }
        NumberAnimation { target: holder; property: "scale"; from: 0.5; to: 1.0; duration: 1000 }
    }
}
