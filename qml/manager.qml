import QtQuick 2.15
import QtQuick.Window 2.15

// The manager view: the frame every other view and pop-up is loaded into.
Rectangle {
    id: root
    width: 960
    height: 640
    color: "#f3f6fa"

    Rectangle {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 72
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#2f8ce8" }
            GradientStop { position: 1.0; color: "#144fa8" }
        }
        Image {
            id: logo
            source: "qrc:/icons/icon64.png"
            width: 48; height: 48
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
        }
        Text {
            text: "Korvalin"
            color: "white"
            font.pixelSize: 28
            font.bold: true
            anchors { left: logo.right; leftMargin: 12; verticalCenter: parent.verticalCenter }
        }
    }

    Loader {
        id: viewLoader
        anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: statusBar.top }
    }

    Rectangle {
        id: statusBar
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 28
        color: "#dde4ee"
        Text {
            id: statusText
            anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
            color: "#333333"
            font.pixelSize: 13
            text: qsTr("Ready")
        }
    }

    Connections {
        target: QMLManager
        function onStatusUpdate(text) { statusText.text = text }
        function onLoadView(file, parameters) {
            viewLoader.setSource("qrc:///qml/" + file, parameters)
        }
    }
}
