import QtQuick 2.15
import "Style.js" as Style

// A label above a rail with a knob, for values 0..maxValue in whole steps.
// Left and Right step by one, a click on the rail jumps there; both emit
// selected. Dragging the knob emits posChanged while it moves and selected
// when it is let go. "progess" (0..1) draws a red level bar in the rail,
// at "progessOpacity". "changed" tells that the user moved it.
FocusScope {
    id: slider
    property string description: ""
    property int value: 0
    property int maxValue: 100
    property int numTics: maxValue + 1
    property real progess: 0
    property real progessOpacity: 0.5
    property bool changed: false
    readonly property bool dragging: knobArea.drag.active
    signal selected(int value)
    signal posChanged(int value)

    implicitWidth: 300
    implicitHeight: label.implicitHeight + 28
    activeFocusOnTab: true

    function positionOf(v) { return maxValue > 0 ? v * (rail.width - knob.width) / maxValue : 0 }
    function valueAt(x) {
        var span = rail.width - knob.width
        if (span <= 0)
            return 0
        return Math.max(0, Math.min(maxValue, Math.round(x * maxValue / span)))
    }
    function choose(v) {
        value = Math.max(0, Math.min(maxValue, v))
        changed = true
        selected(value)
    }

    Keys.onLeftPressed: choose(value - 1)
    Keys.onRightPressed: choose(value + 1)

    MyText {
        id: label
        text: slider.description
        color: Style.titleTextColor
        font.pixelSize: Style.dialogFontSize
    }

    Item {
        id: rail
        objectName: slider.objectName !== "" ? slider.objectName + "Rail" : ""
        anchors { top: label.bottom; left: parent.left; right: parent.right; topMargin: 4 }
        height: 24

        Rectangle {
            id: groove
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
                      leftMargin: knob.width / 2; rightMargin: knob.width / 2 }
            height: 6
            radius: 3
            color: "white"
            border.width: 1
            border.color: slider.activeFocus ? Style.ostrelBlue : Style.lightBorderColor
            Rectangle {
                anchors { left: parent.left; top: parent.top; bottom: parent.bottom; margins: 1 }
                width: Math.max(0, Math.min(1, slider.progess)) * (parent.width - 2)
                radius: 2
                color: Style.redTextColor
                opacity: slider.progessOpacity
                visible: slider.progess > 0
            }
        }

        Repeater {
            model: slider.numTics > 1 && slider.numTics <= 101 ? slider.numTics : 0
            Rectangle {
                x: knob.width / 2 + index * (rail.width - knob.width) / (slider.numTics - 1)
                y: groove.y + groove.height + 2
                width: 1
                height: 4
                color: Style.lightBorderColor
            }
        }

        MouseArea {
            anchors.fill: parent
            anchors.margins: HITBOX_WORKAROUND ? -5 : 0
            onClicked: {
                slider.forceActiveFocus()
                slider.choose(slider.valueAt(mouse.x - knob.width / 2))
            }
        }

        Rectangle {
            id: knob
            objectName: slider.objectName !== "" ? slider.objectName + "Knob" : ""
            width: 16
            height: 16
            radius: 8
            anchors.verticalCenter: parent.verticalCenter
            color: slider.enabled ? Style.ostrelBlue : Style.disabledButtonColor
            border.color: "white"
            border.width: 2
            x: slider.positionOf(Math.max(0, slider.value))

            MouseArea {
                id: knobArea
                anchors.fill: parent
                anchors.margins: HITBOX_WORKAROUND ? -8 : 0
                drag.target: knob
                drag.axis: Drag.XAxis
                drag.minimumX: 0
                drag.maximumX: rail.width - knob.width
                onPressed: slider.forceActiveFocus()
                onPositionChanged: if (drag.active) {
                    slider.value = slider.valueAt(knob.x)
                    slider.changed = true
                    slider.posChanged(slider.value)
                }
                onReleased: {
                    slider.value = slider.valueAt(knob.x)
                    slider.choose(slider.value)
                    knob.x = Qt.binding(function() { return slider.positionOf(Math.max(0, slider.value)) })
                }
            }
        }
    }
}
