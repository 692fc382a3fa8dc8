import QtQuick 2.15
import QtQuick.Window 2.15
import QtMultimedia 5.0
import "Style.js" as Style

// A tile's picture in a window of its own: sized to the picture, full
// screen on request, a share shown 1:1 (pannable) when wanted. The tile
// hides while the window exists and gets its picture back when it closes.
// The window lives in an item of no size, which the tile's loader holds.
Item {
    id: holder
    property Item frame: null
    readonly property alias window: win
    signal finished()

    Window {
        id: win
        objectName: "popOutVideo"

        property Item frame: holder.frame
        readonly property var item: frame ? frame.item : null
        readonly property int picWidth: item ? item.vidSize.width : 0
        readonly property int picHeight: item ? item.vidSize.height : 0
        property bool showOrigSize: false
        readonly property bool isFullScreen: visibility === Window.FullScreen
        readonly property bool isFlickable: showOrigSize && (picWidth > width || picHeight > height)
        readonly property bool appShareActive: frame ? frame.appShareActive : false
        readonly property bool isShare: frame ? frame.isShareTile : false
        readonly property bool zoomIconShown: !(!isShare && isFullScreen)
                                              && (showOrigSize || width !== picWidth || height !== picHeight)
        readonly property int baseFlags: Qt.Tool | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
                                         | Qt.WindowCloseButtonHint | Qt.WindowStaysOnTopHint
        property bool givenBack: false
        signal finished()
        onFinished: holder.finished()

        color: "black"
        flags: baseFlags
        title: frame ? frame.tileName : ""
        width: Math.max(64, picWidth)
        height: Math.max(64, picHeight)
        visible: true

        function giveBack() {
            if (givenBack)
                return
            givenBack = true
            output.source = null
            if (frame)
                frame.poppedOut = false
            finished()
        }

        function fitWindow() {
            var wasFullScreen = isFullScreen
            showOrigSize = false
            if (wasFullScreen) {
                win.showNormal()
                if (Qt.platform.os === "linux")
                    win.flags = baseFlags
            }
            win.width = picWidth
            win.height = picHeight
            flashOverlay.flash(wasFullScreen ? "svg/leave_fullscreen.svg" : "svg/size_1to1.svg")
        }

        function toggleFullScreen() {
            if (isFullScreen) {
                fitWindow()
                return
            }
            // A tool window cannot go full screen here; it stops being one
            // until it leaves full screen again.
            if (Qt.platform.os === "linux")
                win.flags = baseFlags & ~Qt.Tool
            if (Qt.platform.os === "osx")
                win.showMaximized()
            else
                win.showFullScreen()
            flashOverlay.flash("svg/fullscreen.svg")
        }

        function zoomClicked() {
            var larger = width > picWidth || height > picHeight
            if (!isFullScreen && (!isShare || showOrigSize || larger))
                fitWindow()
            else
                showOrigSize = !showOrigSize
        }

        onShowOrigSizeChanged: flashOverlay.flash(showOrigSize ? "svg/size_1to1_active.svg" : "svg/zoom_out.svg")
        onWidthChanged: if (isFullScreen && isShare) showOrigSize = width > picWidth && height > picHeight
        onHeightChanged: if (isFullScreen && isShare) showOrigSize = width > picWidth && height > picHeight
        onPicWidthChanged: if (!isFullScreen && picWidth > 0) width = picWidth
        onPicHeightChanged: if (!isFullScreen && picHeight > 0) height = picHeight
        onActiveChanged: if (active) ctrlArea.forceActiveFocus()
        onClosing: giveBack()

        Connections {
            target: win.item
            function onHasVideoChanged(state) {
                if (state)
                    return
                win.item.videoSurface = null
                win.giveBack()
            }
        }

        Component.onCompleted: {
            // The tile lets go of the picture first, then the window takes it.
            if (frame)
                frame.poppedOut = true
            output.source = item
            requestActivate()
        }

        // Closes around the picture's aspect after the user resized the window.
        Timer {
            interval: 500
            repeat: true
            running: !win.isFullScreen && !win.isFlickable
            onTriggered: {
                var r = output.contentRect
                if (r.width > 0 && (Math.abs(win.width - r.width) > 1 || Math.abs(win.height - r.height) > 1)) {
                    win.width = Math.round(r.width)
                    win.height = Math.round(r.height)
                }
            }
        }

        Flickable {
            id: flick
            anchors.centerIn: parent
            width: win.isFullScreen && win.showOrigSize ? Math.min(win.width, win.picWidth) : win.width
            height: win.isFullScreen && win.showOrigSize ? Math.min(win.height, win.picHeight) : win.height
            contentWidth: win.isFlickable ? win.picWidth : width
            contentHeight: win.isFlickable ? win.picHeight : height
            interactive: win.isFlickable
            clip: true
            Behavior on contentX { enabled: !flick.moving; NumberAnimation { duration: 180 } }
            Behavior on contentY { enabled: !flick.moving; NumberAnimation { duration: 180 } }

            VideoOutput {
                id: output
                objectName: "popOutOutput"
                width: flick.contentWidth
                height: flick.contentHeight
                fillMode: VideoOutput.PreserveAspectFit
                onSourceChanged: redrawTimer.restart()
                Timer {
                    id: redrawTimer
                    interval: 300
                    onTriggered: output.update()
                }

                AppShareCtrlArea {
                    id: ctrlArea
                    objectName: "popOutCtrlArea"
                    x: output.contentRect.x
                    y: output.contentRect.y
                    width: output.contentRect.width
                    height: output.contentRect.height
                    pictureWidth: win.picWidth
                    isShareTile: win.isShare
                    appShareActive: win.appShareActive
                    focus: true
                    Keys.onPressed: {
                        if (win.appShareActive)
                            return
                        if (event.key === Qt.Key_Escape) {
                            if (win.isFullScreen)
                                win.fitWindow()
                            else
                                win.close()
                            event.accepted = true
                        } else if (event.key === Qt.Key_F11) {
                            win.toggleFullScreen()
                            event.accepted = true
                        }
                    }
                    onDoubleClicked: if (!win.appShareActive) win.toggleFullScreen()
                    onPositionChanged: {
                        if (!win.appShareActive || mouse.x <= 1 || mouse.y <= 1)
                            bar.moved()
                    }
                    onClicked: if (!win.appShareActive) bar.clicked()
                    onExited: bar.left()

                    AppShareCursorImage {
                        item: win.item
                        active: win.isShare
                        pictureScale: ctrlArea.pictureScale
                    }
                }
            }
        }

        // The black borders beside and above the picture show the bar.
        MouseArea {
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
            width: Math.max(0, flick.x + ctrlArea.x)
            hoverEnabled: true
            onPositionChanged: bar.moved()
            onClicked: bar.clicked()
        }
        MouseArea {
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: Math.max(0, flick.y + ctrlArea.y)
            hoverEnabled: true
            onPositionChanged: bar.moved()
            onClicked: bar.clicked()
        }

        Rectangle {
            anchors.fill: flick
            visible: win.isShare && MyOstrel.isShare
            color: Style.overlayButtonsBG
        }

        OverlayButtonBar {
            id: bar
            objectName: "popOutButtonBar"
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
            frame: win.frame
            popOut: win
            enabledBar: win.frame ? !win.frame.isPlaceholder : false
        }

        FlashOverlay {
            id: flashOverlay
            anchors.fill: parent
        }
    }
}
