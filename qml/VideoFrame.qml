import QtQuick 2.15
import QtMultimedia 5.0
import MyVideo 1.0
import CMyOstrel 1.0
import "Style.js" as Style
import "TileLayout.js" as TileLayout
import "ViewHelpers.js" as ViewHelpers

// One video tile: a header with the participant's name and quality, the
// picture (zoomable, pannable when shown 1:1), flash icons for state
// changes, a fold-out button bar, the remote-control area and the pop-out
// window. Role "VIDEO" for the conference's tiles, "APP" for the share tile.
Rectangle {
    id: frame

    property alias role: videoItem.role
    property alias vidID: videoItem.vidID
    readonly property alias item: videoItem
    readonly property size vidSize: videoItem.vidSize
    readonly property int vidSizeWidth: videoItem.vidSize.width
    readonly property int vidSizeHeight: videoItem.vidSize.height
    readonly property int num: videoItem.num
    readonly property string tileName: ViewHelpers.tileName(videoItem.name)
    readonly property bool isPlaceholder: videoItem.name === " /"
    readonly property bool isShareTile: role === "APP"
    readonly property bool isVistrom: vidSizeWidth === 5 * vidSizeHeight && role === "VIDEO"
    property bool isFullView: true
    property real dispSizeBias: 1.0
    property Item glow: null
    property Item videoArea: null
    property bool isFlickable: false
    readonly property bool allowFlickable: vidSizeWidth > videoItem.width || vidSizeHeight > videoItem.height
                                           || isVistrom
    property bool poppedOut: false
    readonly property bool show: videoItem.hasVideo && !poppedOut
    readonly property bool appShareActive: isShareTile && MyOstrel.isAppCtrl
    readonly property int headerHeight: 8 + nameText.height
    // The width the header needs to show the whole caption.
    readonly property real captionWidth: 8 + popOutIcon.width + 6 + Math.ceil(nameText.implicitWidth) + 1 + 6
                                         + qualityIcon.width + 8
    property alias ctrlArea: ctrlArea
    readonly property var popOutWindow: popOutLoader.item ? popOutLoader.item.window : null
    readonly property alias flashImage: flashOverlay.lastImage

    color: Style.listBGColor
    clip: true
    opacity: show ? 1 : 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: 60 } }
    Behavior on x { enabled: frame.isShareTile || (frame.videoArea && frame.videoArea.anima)
                    NumberAnimation { duration: 150; easing.type: Easing.InOutSine } }
    Behavior on y { enabled: frame.isShareTile || (frame.videoArea && frame.videoArea.anima)
                    NumberAnimation { duration: 150; easing.type: Easing.InOutSine } }
    Behavior on width { enabled: frame.isShareTile || (frame.videoArea && frame.videoArea.anima)
                        NumberAnimation { duration: 150; easing.type: Easing.InOutSine } }
    Behavior on height { enabled: frame.isShareTile || (frame.videoArea && frame.videoArea.anima)
                         NumberAnimation { duration: 150; easing.type: Easing.InOutSine } }

    // Fits the tile into w x h at the picture's format; the unrounded size.
    function resize(w, h) {
        var format = isFullView ? vidSize.width / vidSize.height : 1.875
        var s = TileLayout.fitTile(w, h, format, headerHeight)
        width = Math.round(s.w)
        height = Math.round(s.h)
        return s
    }

    function toggleZoom() {
        if (role !== "VIDEO" || !videoArea)
            return
        videoArea.anima = true
        dispSizeBias = dispSizeBias > 1.0 || videoArea.getActiveFrames().length <= 1 ? 1.0 : 2.0
        videoArea.rearrange()
    }

    function triggerRearrange() {
        if (role !== "VIDEO" || !videoArea)
            return
        videoArea.anima = true
        videoArea.rearrange()
    }

    // Keeps the remote cursor inside the visible part of a 1:1 picture.
    function ensureVisible(cursor) {
        if (flick.contentX >= cursor.x - 80)
            flick.contentX = Math.max(0, cursor.x - 80)
        else if (flick.contentX <= cursor.x - flick.width + 80)
            flick.contentX = Math.min(vidSizeWidth - flick.width, cursor.x - flick.width + 80)
        if (flick.contentY >= cursor.y - 80)
            flick.contentY = Math.max(0, cursor.y - 80)
        else if (flick.contentY <= cursor.y - flick.height + 80)
            flick.contentY = Math.min(vidSizeHeight - flick.height, cursor.y - flick.height + 80)
    }

    function avImage(state) {
        if (state === CMyOstrel.AV_STATE_MUTE)
            return "svg/off.svg"
        if (state === CMyOstrel.AV_STATE_HAND)
            return "svg/hand.svg"
        return "svg/microphone.svg"
    }

    function flash(image) {
        if (!isPlaceholder)
            flashOverlay.flash(image)
    }

    // Where the picture is drawn in the tile, for process tests (which add
    // the tile's place in the window as they read it: a binding to the
    // window's coordinates would miss a move of the area around the tile).
    readonly property var pictureRect: {
        var r = output.contentRect
        // Read again whenever the tile changes size.
        var size = [width, height]
        var p = output.mapToItem(frame, r.x, r.y)
        return { "x": p.x, "y": p.y, "width": r.width, "height": r.height }
    }

    function popOut() {
        if (!poppedOut)
            popOutLoader.active = true
    }

    onIsVistromChanged: isFullView = true
    onShowChanged: {
        isFlickable = false
        dispSizeBias = 1.0
        triggerRearrange()
    }
    onVidSizeChanged: triggerRearrange()
    onDispSizeBiasChanged: flash(dispSizeBias > 1 ? "svg/zoom_in.svg" : "svg/zoom_out.svg")
    onIsFlickableChanged: if (allowFlickable) flash(isFlickable ? "svg/size_1to1.svg" : "svg/zoom_out.svg")

    Connections {
        target: videoItem
        function onVoiceActivityChanged(state) { if (frame.glow) frame.glow.isActive = state }
        function onCursorImageChanged(img) { cursor.reload() }
        function onHasVideoChanged(state) {
            frame.flash(!state ? "svg/off.svg" : frame.isShareTile ? "svg/appshare.svg" : "svg/camera.svg")
        }
        function onCursorPosChanged(pos) { if (frame.isFlickable) frame.ensureVisible(pos) }
    }
    Connections {
        target: MyOstrel
        function onOwnAudioStateChanged(state) { if (frame.num === 0 && !frame.isShareTile) frame.flash(frame.avImage(state)) }
        function onIsAppCtrlChanged(state) {
            if (frame.isShareTile)
                frame.flash(state ? "svg/ctrl_granted.svg" : "svg/ctrl_withdrawn.svg")
        }
    }
    Connections {
        target: ParticipantListModel
        function onAudioStateChanged(num, state) {
            if (num !== 0 && num === frame.num && !frame.isShareTile)
                frame.flash(frame.avImage(state))
        }
    }

    // Header: pop-out icon, name, quality.
    Item {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: frame.headerHeight
        Image {
            id: popOutIcon
            objectName: "popOutIcon"
            visible: !TouchUi
            anchors { left: parent.left; leftMargin: 8; verticalCenter: nameText.verticalCenter }
            width: 16; height: 16
            sourceSize { width: 16; height: 16 }
            source: "svg/popout.svg"
            MouseArea { anchors.fill: parent; onClicked: frame.popOut() }
        }
        Text {
            id: nameText
            objectName: frame.isShareTile ? "shareTileName" : "tileName"
            anchors { left: popOutIcon.right; leftMargin: 6; right: qualityIcon.left; rightMargin: 6; top: parent.top; topMargin: 4 }
            font.pixelSize: 16
            color: Style.titleTextColor
            // A played file's long path keeps its file name.
            elide: frame.isShareTile ? Text.ElideMiddle : Text.ElideRight
            textFormat: Text.PlainText
            text: ViewHelpers.decodeEntities(frame.tileName)
        }
        Image {
            id: qualityIcon
            anchors { right: parent.right; rightMargin: 8; verticalCenter: nameText.verticalCenter }
            width: videoItem.quality < 0 ? 0 : 20
            height: 16
            sourceSize { width: 20; height: 16 }
            visible: videoItem.quality >= 0
            source: videoItem.quality >= 0 ? "svg/quality_" + Math.min(4, videoItem.quality) + ".svg" : ""
        }
    }

    MyVideoItem {
        id: videoItem
        anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: parent.bottom
                  leftMargin: 10; rightMargin: 10; topMargin: 8; bottomMargin: 10 }
    }

    Flickable {
        id: flick
        anchors.fill: videoItem
        clip: true
        interactive: frame.isFlickable || !frame.isFullView
        contentWidth: !frame.isFullView ? height * 5 : frame.isFlickable ? frame.vidSizeWidth : width
        contentHeight: !frame.isFullView ? height : frame.isFlickable ? frame.vidSizeHeight : height
        Behavior on contentX { enabled: !flick.moving; NumberAnimation { duration: 180 } }
        Behavior on contentY { enabled: !flick.moving; NumberAnimation { duration: 180 } }

        VideoOutput {
            id: output
            objectName: "videoOutput"
            width: flick.contentWidth
            height: flick.contentHeight
            fillMode: VideoOutput.PreserveAspectFit
            source: frame.poppedOut ? null : videoItem
            onSourceChanged: redrawTimer.restart()

            // A source that sends few pictures still shows one.
            Timer {
                id: redrawTimer
                interval: 200
                onTriggered: output.update()
            }

            AppShareCtrlArea {
                id: ctrlArea
                objectName: "ctrlArea"
                x: output.contentRect.x
                y: output.contentRect.y
                width: output.contentRect.width
                height: output.contentRect.height
                pictureWidth: frame.vidSizeWidth
                isShareTile: frame.isShareTile
                appShareActive: frame.appShareActive

                onDoubleClicked: {
                    buttonBar.doubleClicked()
                    if (frame.role === "VIDEO") {
                        if (frame.isVistrom) {
                            frame.isFullView = !frame.isFullView
                            frame.triggerRearrange()
                        } else {
                            frame.toggleZoom()
                        }
                    } else if (!MyOstrel.isAppCtrl && frame.allowFlickable) {
                        frame.isFlickable = !frame.isFlickable
                    }
                }
                onClicked: if (!frame.appShareActive) buttonBar.clicked()
                onExited: buttonBar.left()
                onPositionChanged: buttonBar.moved()

                AppShareCursorImage {
                    id: cursor
                    item: videoItem
                    active: frame.isShareTile
                    pictureScale: ctrlArea.pictureScale
                }
            }
        }
    }

    // The share tile is dimmed while the own user shares.
    Rectangle {
        anchors.fill: videoItem
        visible: frame.isShareTile && MyOstrel.isShare
        color: Style.overlayButtonsBG
    }

    // The inner shadow right of the button bar.
    Rectangle {
        anchors { left: buttonBar.right; top: videoItem.top; bottom: videoItem.bottom }
        width: 12
        opacity: 0.3
        visible: buttonBar.width > 0
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "black" }
            GradientStop { position: 1.0; color: "transparent" }
        }
    }

    OverlayButtonBar {
        id: buttonBar
        objectName: frame.isShareTile ? "shareTileButtonBar" : "buttonBar"
        anchors { left: videoItem.left; top: videoItem.top; bottom: videoItem.bottom }
        // The tile (a plain "frame" would name the bar's own property).
        frame: parent
        enabledBar: !frame.isPlaceholder && (!frame.isShareTile || buttonBar.playsOwnFile)
    }

    FlashOverlay {
        id: flashOverlay
        anchors.fill: parent
    }

    Loader {
        id: popOutLoader
        active: false
        asynchronous: true
        // The tile, named apart from the window's own "frame" property.
        readonly property Item tile: frame
        sourceComponent: PopOutVideo {
            frame: popOutLoader.tile
            onFinished: Qt.callLater(function () { popOutLoader.active = false })
        }
        onStatusChanged: {
            if (status === Loader.Error)
                console.log("Loader-Error: " + sourceComponent.errorString())
        }
        onActiveChanged: if (!active) frame.poppedOut = false
    }
}
