import QtQuick 2.15
import "Style.js" as Style

// A caption in the middle of a line that fades out towards both ends.
Item {
    id: separator
    property string text: ""
    property int thickness: 1
    property color color: Style.lightTextColor
    property int verticalOffset: 0

    implicitWidth: 300
    implicitHeight: Math.max(caption.implicitHeight, thickness)

    MyText {
        id: caption
        anchors.centerIn: parent
        text: separator.text
        color: separator.color
        font.pixelSize: Style.dialogFontSize
        font.bold: true
    }

    Rectangle {
        anchors { left: parent.left; right: caption.left; rightMargin: caption.text !== "" ? 8 : 0
                  verticalCenter: parent.verticalCenter; verticalCenterOffset: separator.verticalOffset }
        height: separator.thickness
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "transparent" }
            GradientStop { position: 1.0; color: separator.color }
        }
    }

    Rectangle {
        anchors { left: caption.right; right: parent.right; leftMargin: caption.text !== "" ? 8 : 0
                  verticalCenter: parent.verticalCenter; verticalCenterOffset: separator.verticalOffset }
        height: separator.thickness
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: separator.color }
            GradientStop { position: 1.0; color: "transparent" }
        }
    }
}
