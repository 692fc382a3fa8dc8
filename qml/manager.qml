import QtQuick 2.15
import QtQuick.Window 2.15

// The manager view: the frame every other view and pop-up is loaded into.
// "main.qml" fills the frame; every other view is a pop-up stacked above it,
// the newest on top, each removing itself when it closes.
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
        objectName: "viewLoader"
        anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: statusBar.top }
    }

    Text {
        id: startStatus
        objectName: "startStatus"
        visible: viewLoader.status !== Loader.Ready
        anchors.centerIn: viewLoader
        color: "#144fa8"
        font.pixelSize: 18
        text: ""
    }

    Item {
        id: popUpLayer
        objectName: "popUpLayer"
        anchors.fill: parent
        z: 10
    }

    Rectangle {
        id: statusBar
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 28
        color: "#dde4ee"
        Text {
            id: statusText
            objectName: "statusText"
            anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
            color: "#333333"
            font.pixelSize: 13
            text: qsTr("Ready")
        }
    }

    function openView(file, parameters) {
        if (file === "main.qml") {
            viewLoader.setSource("qrc:///qml/main.qml", parameters)
            return null
        }
        var component = Qt.createComponent("qrc:///qml/" + file)
        if (component.status !== Component.Ready) {
            console.warn("manager.qml: cannot load " + file + ": " + component.errorString())
            return null
        }
        var properties = {}
        for (var key in parameters)
            properties[key] = parameters[key]
        return component.createObject(popUpLayer, properties)
    }

    Connections {
        target: QMLManager
        function onStatusUpdate(display) { statusText.text = display; startStatus.text = display }
        function onLoadView(file_name, parameters) { root.openView(file_name, parameters) }
    }
}
