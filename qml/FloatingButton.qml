import QtQuick 2.15
import "Style.js" as Style

// An icon with its caption below. "align" places icon and caption inside
// the button: "left" and "right" keep them at that side (sideMargin away),
// "center" centres them, "fill" lets the caption take the whole width.
// Hidden buttons (show false) fade out and take no clicks; disabled ones
// are dimmed and do not emit clicked.
Item {
    id: button
    property string img: ""
    property int imgSize: 64
    property string text: ""
    property int fontSize: Style.dialogFontSize
    property string align: "center"
    property int sideMargin: 0
    property int bottomMargin: 0
    property bool show: true
    property alias hovered: mouse.containsMouse
    signal clicked()

    implicitWidth: Math.max(imgSize, caption.implicitWidth) + 2 * sideMargin
    implicitHeight: imgSize + (text !== "" ? caption.implicitHeight + 2 : 0) + bottomMargin
    opacity: !show ? 0 : (enabled ? 1 : 0.3)
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: 150 } }

    MyImage {
        id: icon
        objectName: button.objectName !== "" ? button.objectName + "Icon" : ""
        width: button.imgSize
        height: button.imgSize
        y: 0
        x: button.align === "left" ? button.sideMargin
           : button.align === "right" ? button.width - width - button.sideMargin
           : (button.width - width) / 2
        source: button.img
        fillMode: Image.PreserveAspectFit
        smooth: true
    }

    MyText {
        id: caption
        anchors.top: icon.bottom
        anchors.topMargin: 2
        width: button.align === "fill" ? button.width - 2 * button.sideMargin : implicitWidth
        x: button.align === "left" ? button.sideMargin
           : button.align === "right" ? button.width - width - button.sideMargin
           : (button.width - width) / 2
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        visible: text !== ""
        text: button.text
        color: Style.iconTextColor
        font.pixelSize: button.fontSize
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        anchors.margins: HITBOX_WORKAROUND ? -5 : 0
        enabled: button.show && button.visible
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: if (button.enabled) button.clicked()
    }
}
