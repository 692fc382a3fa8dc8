import QtQuick 2.15
import QtQuick.Window 2.15
import "Style.js" as Style

// The root view: the start screen (logo and status line) and the container
// that every view and dialog is loaded into, each on top of the ones before.
// Dialogs remove themselves when they close; the main view stays.
Rectangle {
    id: topLevel
    objectName: "topLevel"
    width: 960
    height: 640
    gradient: Gradient {
        GradientStop { position: 0.0; color: Style.bgTopColor }
        GradientStop { position: 1.0; color: Style.bgBottomColor }
    }

    property alias toolTip: globalToolTip
    // The open call-progress dialog, if any (there is at most one).
    property Item callingPopUp: null

    MyImage {
        id: logo
        objectName: "startLogo"
        x: 128
        y: 128
        width: 256
        height: 256
        fillMode: Image.PreserveAspectFit
        source: "qrc:/icons/logo512.png"
    }

    MyText {
        id: statusText
        objectName: "statusText"
        anchors.centerIn: parent
        font.pixelSize: 24
        color: Style.lightTextColor
        style: Text.Raised
        styleColor: Style.textOutlineColor
        text: ""
    }

    Item {
        id: viewContainer
        objectName: "viewContainer"
        anchors.fill: parent
    }

    ToolTip {
        id: globalToolTip
        objectName: "toolTip"
    }

    function showStatus(display) {
        statusText.text = display
    }

    // Creates file_name (under qrc:///qml/) in the container once it has
    // loaded, with parameters as its first property values; every key of
    // handlers names a signal of the new object that the function under that
    // key is connected to. A file that does not load is reported and
    // nothing is created.
    function loadView(file_name, parameters, handlers) {
        var component = Qt.createComponent("qrc:///qml/" + file_name, Component.Asynchronous)
        var waiting = false
        var finish = function() {
            if (component.status === Component.Loading)
                return
            if (waiting) {
                waiting = false
                component.statusChanged.disconnect(finish)
            }
            if (component.status !== Component.Ready) {
                console.warn("Error loading component: " + file_name + "\n" + component.errorString())
                return
            }
            var view = component.createObject(viewContainer, parameters ? parameters : {})
            if (!view) {
                console.warn("Error loading component: " + file_name + "\n" + component.errorString())
                return
            }
            if (handlers)
                for (var h in handlers)
                    view[h].connect(handlers[h])
        }
        if (component.status === Component.Loading) {
            waiting = true
            component.statusChanged.connect(finish)
        } else
            finish()
    }

    Connections {
        target: QMLManager
        function onLoadView(file_name, parameters) { topLevel.loadView(file_name, parameters) }
        function onStatusUpdate(display) { topLevel.showStatus(display) }
    }
}
