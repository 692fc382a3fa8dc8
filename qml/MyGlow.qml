import QtQuick 2.15

// A glowing border behind its parent (or target). While active it fades in
// to glowStrenght, then breathes between that and 80 % of it every two
// seconds; when it goes inactive it fades out over a second.
BorderImage {
    id: glow
    property bool isActive: false
    property real glowStrenght: 0.8
    property int glowSize: 80
    property Item target: parent

    x: target && target !== parent ? target.x - glowSize / 2 : -glowSize / 2
    y: target && target !== parent ? target.y - glowSize / 2 : -glowSize / 2
    width: (target ? target.width : 0) + glowSize
    height: (target ? target.height : 0) + glowSize
    z: -1
    source: "png/glow.png"
    border { left: 40; top: 40; right: 40; bottom: 40 }
    opacity: 0
    visible: opacity > 0

    SequentialAnimation {
        id: pulse
        NumberAnimation { target: glow; property: "opacity"; to: glow.glowStrenght; duration: 200 }
        SequentialAnimation {
            loops: Animation.Infinite
            NumberAnimation { target: glow; property: "opacity"; to: glow.glowStrenght * 0.8; duration: 1000 }
            NumberAnimation { target: glow; property: "opacity"; to: glow.glowStrenght; duration: 1000 }
        }
    }

    NumberAnimation {
        id: fadeOut
        target: glow
        property: "opacity"
        to: 0
        duration: 1000
    }

    function update() {
        if (isActive) {
            fadeOut.stop()
            pulse.restart()
        } else {
            pulse.stop()
            if (opacity > 0)
                fadeOut.restart()
        }
    }

    onIsActiveChanged: update()
    Component.onCompleted: if (isActive) update()
}
