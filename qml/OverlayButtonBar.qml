import QtQuick 2.15
import CMyOstrel 1.0
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// The fold-out bar at the left edge of a tile's picture: zoom, the
// participant's microphone, and for a played video file stop, pause and
// the time line. The picture's mouse area shows and hides it.
Rectangle {
    id: bar
    property Item frame: null
    // The pop-out window using this bar, or null inside a tile.
    property var popOut: null
    property bool enabledBar: true
    property bool shown: false
    property bool locked: false
    property bool paused: false
    property int audioState: CMyOstrel.AV_STATE_MUTE

    readonly property bool isShareTile: frame ? frame.isShareTile : false
    readonly property bool isOwn: frame ? frame.num === 0 && !isShareTile : false
    // The share tile shows the own played file: its player controls are
    // shown, a received share has none.
    readonly property bool playsOwnFile: isShareTile && MyOstrel.videoplayDuration > 0

    width: enabledBar && shown ? 80 : 0
    visible: width > 0
    clip: true
    color: Style.overlayButtonsBG
    Behavior on width { NumberAnimation { duration: 500 } }

    function setShown(value) {
        shown = value
        if (value)
            autoHideTimer.restart()
    }

    function clicked() {
        if (MyOstrel.isAppCtrl && isShareTile)
            return
        setShown(!shown)
        locked = true
    }
    function doubleClicked() {
        setShown(false)
        locked = false
    }
    function left() {
        hideTimer.restart()
        locked = false
    }
    function moved() {
        if (shown)
            hideTimer.restart()
        else
            showTimer.restart()
    }

    function readAudioState() {
        if (!frame)
            return
        audioState = isOwn ? MyOstrel.ownAudioState : ParticipantListModel.getAudioState(frame.num)
    }

    onEnabledBarChanged: readAudioState()
    Component.onCompleted: readAudioState()
    Connections {
        target: MyOstrel
        function onOwnAudioStateChanged(state) { if (bar.isOwn) bar.audioState = state }
    }
    Connections {
        target: ParticipantListModel
        function onAudioStateChanged(num, state) { if (!bar.isOwn && bar.frame && num === bar.frame.num) bar.audioState = state }
    }

    Timer {
        id: hideTimer
        interval: 2000
        onTriggered: {
            if (bar.shown && !bar.locked)
                bar.setShown(false)
            bar.locked = true
        }
    }
    Timer {
        id: showTimer
        interval: 2000
        onTriggered: if (!bar.locked) bar.setShown(true)
    }
    Timer {
        id: autoHideTimer
        interval: 10000
        onTriggered: if (!bar.locked) bar.setShown(false)
    }

    Column {
        width: 80
        y: 4
        OverlayBarIcon {
            objectName: "fullScreenIcon"
            show: bar.popOut !== null
            source: bar.popOut && bar.popOut.isFullScreen ? "svg/leave_fullscreen.svg" : "svg/fullscreen.svg"
            onClicked: bar.popOut.toggleFullScreen()
            onHoveredChanged: if (hovered) hideTimer.stop()
        }
        OverlayBarIcon {
            objectName: "zoomIcon"
            show: bar.popOut !== null ? bar.popOut.zoomIconShown
                                      : !(bar.isShareTile && bar.frame && !bar.frame.allowFlickable)
            source: {
                if (bar.popOut !== null)
                    return bar.popOut.showOrigSize ? "svg/size_1to1_active.svg" : "svg/size_1to1.svg"
                if (!bar.frame)
                    return ""
                if ((bar.frame.isFlickable && bar.frame.isFullView) || bar.frame.dispSizeBias > 1)
                    return "svg/zoom_out.svg"
                return bar.isShareTile ? "svg/size_1to1.svg" : "svg/zoom_in.svg"
            }
            onClicked: {
                if (bar.popOut !== null)
                    bar.popOut.zoomClicked()
                else if (bar.isShareTile)
                    bar.frame.isFlickable = !bar.frame.isFlickable
                else
                    bar.frame.toggleZoom()
            }
            onHoveredChanged: if (hovered) hideTimer.stop()
        }
        OverlayBarIcon {
            objectName: "micIcon"
            show: !bar.isShareTile && (bar.isOwn || moderator > 3)
            source: "svg/microphone.svg"
            overlay: bar.audioState === CMyOstrel.AV_STATE_MUTE ? "svg/off.svg"
                     : bar.audioState === CMyOstrel.AV_STATE_HAND ? "svg/hand.svg" : ""
            onClicked: {
                if (bar.isOwn)
                    MyOstrel.slot_sendAudio(MyOstrel.ownAudioState === CMyOstrel.AV_STATE_MUTE)
                else
                    MyOstrel.slot_remoteAudio(bar.frame.num, bar.audioState !== CMyOstrel.AV_STATE_SEND)
            }
            onHoveredChanged: if (hovered) hideTimer.stop()
        }
        OverlayBarIcon {
            objectName: "stopIcon"
            show: bar.playsOwnFile
            source: "svg/stop.svg"
            onClicked: MyOstrel.slot_stop_videoplay()
            onHoveredChanged: if (hovered) hideTimer.stop()
        }
        OverlayBarIcon {
            objectName: "pauseIcon"
            show: bar.playsOwnFile
            source: bar.paused ? "svg/play.svg" : "svg/pause.svg"
            onClicked: {
                if (bar.paused)
                    MyOstrel.slot_resume_videoplay()
                else
                    MyOstrel.slot_pause_videoplay()
                bar.paused = !bar.paused
            }
            onHoveredChanged: if (hovered) hideTimer.stop()
        }
        Item {
            width: 80
            objectName: "timeLine"
            height: bar.playsOwnFile ? timeCaption.height + timeRail.height + 8 : 0
            visible: bar.playsOwnFile
            Text {
                id: timeCaption
                objectName: "timeCaption"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 10
                color: "white"
                text: ViewHelpers.timelineCaption(timeRail.dragging ? timeRail.dragValue : MyOstrel.videoplayTime,
                                                  MyOstrel.videoplayDuration)
            }
            // The time line of a played file; a click or drag seeks.
            Rectangle {
                id: timeRail
                property bool dragging: railMouse.pressed
                property real dragValue: 0
                anchors { top: timeCaption.bottom; topMargin: 4; horizontalCenter: parent.horizontalCenter }
                width: 68; height: 8; radius: 4
                color: Style.listHighlightColor
                Rectangle {
                    height: parent.height; radius: 4
                    color: Style.ostrelBlue
                    width: MyOstrel.videoplayDuration > 0
                           ? parent.width * Math.min(1, (timeRail.dragging ? timeRail.dragValue : MyOstrel.videoplayTime)
                                                     / MyOstrel.videoplayDuration) : 0
                }
                MouseArea {
                    id: railMouse
                    anchors.fill: parent
                    function valueAt(x) { return Math.max(0, Math.min(1, x / width)) * MyOstrel.videoplayDuration }
                    onPressed: timeRail.dragValue = valueAt(mouse.x)
                    onPositionChanged: timeRail.dragValue = valueAt(mouse.x)
                    onReleased: MyOstrel.videoplayTime = valueAt(mouse.x)
                }
            }
        }
    }
}
