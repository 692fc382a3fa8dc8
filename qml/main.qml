import QtQuick 2.15
import CMyOstrel 1.0
import RenderTimer 1.0
import "Style.js" as Style

// The view the user works in once connected: the button column, the
// fold-out panels, the share tile, the video tiles and the detailed status
// box.
Rectangle {
    id: mainView
    objectName: "mainView"
    anchors.fill: parent
    gradient: Gradient {
        GradientStop { position: 0.0; color: Style.bgTopColor }
        GradientStop { position: 1.0; color: Style.bgBottomColor }
    }

    property alias tools: tools
    property alias videoArea: videoAreaItem
    property alias shareTile: shareTile
    readonly property int memberCount: tools.participantList.count

    function avOverlay(state) {
        if (state === CMyOstrel.AV_STATE_MUTE)
            return "svg/off.svg"
        if (state === CMyOstrel.AV_STATE_HAND)
            return "svg/hand.svg"
        return ""
    }

    function togglePanel(name) {
        tools.toggle(name)
    }

    // The button column.
    Item {
        id: buttons
        objectName: "buttonColumn"
        width: 116
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; topMargin: 10; bottomMargin: 10 }

        Column {
            width: parent.width
            spacing: 6

            FloatingButton {
                id: conferenceBtn
                objectName: "conferenceButton"
                width: parent.width
                img: "svg/conference.svg"
                imgSize: 64
                text: qsTr("Conference")
                onClicked: mainView.togglePanel("participantList")

                Rectangle {
                    id: memberBadge
                    objectName: "memberBadge"
                    width: 40; height: 24; radius: 12
                    anchors { right: parent.right; top: parent.top; rightMargin: 4 }
                    color: "#505050"
                    readonly property string countText: String(mainView.memberCount)
                    opacity: countText !== "" && countText !== "0" && countText !== "1" ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity { NumberAnimation { duration: 150 } }
                    Text {
                        anchors.centerIn: parent
                        color: "white"
                        font.pixelSize: 12
                        font.bold: true
                        text: memberBadge.countText
                    }
                }
                Image {
                    objectName: "recordMark"
                    source: "svg/record.svg"
                    width: 20; height: 20
                    sourceSize { width: 20; height: 20 }
                    anchors { left: parent.left; top: parent.top; leftMargin: 8 }
                    opacity: MyOstrel.isRecorded ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity { NumberAnimation { duration: 150 } }
                }
                Image {
                    objectName: "lockMark"
                    source: "svg/lock.svg"
                    width: 20; height: 20
                    sourceSize { width: 20; height: 20 }
                    anchors { left: parent.left; top: parent.top; leftMargin: 8; topMargin: 26 }
                    opacity: MyOstrel.isLocked ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity { NumberAnimation { duration: 150 } }
                }
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 4
                FloatingButton {
                    objectName: "videoButton"
                    width: 36
                    img: "svg/camera.svg"
                    imgSize: 32
                    show: moderator >= 0
                    onClicked: MyOstrel.slot_sendVideo(MyOstrel.ownVideoState === CMyOstrel.AV_STATE_MUTE)
                    Image {
                        anchors { right: parent.right; bottom: parent.bottom }
                        width: 16; height: 16
                        sourceSize { width: 16; height: 16 }
                        source: mainView.avOverlay(MyOstrel.ownVideoState)
                        visible: source != ""
                    }
                }
                FloatingButton {
                    objectName: "audioButton"
                    width: 36
                    img: "svg/microphone.svg"
                    imgSize: 32
                    show: moderator >= 0
                    onClicked: MyOstrel.slot_sendAudio(MyOstrel.ownAudioState === CMyOstrel.AV_STATE_MUTE)
                    Image {
                        anchors { right: parent.right; bottom: parent.bottom }
                        width: 16; height: 16
                        sourceSize { width: 16; height: 16 }
                        source: mainView.avOverlay(MyOstrel.ownAudioState)
                        visible: source != ""
                    }
                }
                FloatingButton {
                    objectName: "hangupButton"
                    width: 36
                    img: "svg/hangup.svg"
                    imgSize: 32
                    enabled: MyOstrel.inCall
                    onClicked: MyOstrel.slot_hangup()
                }
            }

            FloatingButton {
                id: contactsBtn
                objectName: "contactsButton"
                width: parent.width
                img: "svg/invitation.svg"
                text: qsTr("Contacts")
                show: !QMLManager.isLight
                onClicked: mainView.togglePanel("contactList")
            }
            FloatingButton {
                id: chatBtn
                objectName: "chatButton"
                width: parent.width
                img: "svg/chat.svg"
                text: qsTr("Chat") + (MessageLogModel.unreadMessages !== 0
                                      ? " (" + MessageLogModel.unreadMessages + ")" : "")
                onClicked: mainView.togglePanel("chatWindow")
            }
            FloatingButton {
                id: dialPadBtn
                objectName: "dialPadButton"
                width: parent.width
                img: "svg/dialpad.svg"
                text: qsTr("Dial Pad")
                show: !QMLManager.isLight && allowSip
                onClicked: mainView.togglePanel("dialPad")
            }
            FloatingButton {
                id: appShareBtn
                objectName: "appShareButton"
                width: parent.width
                img: "svg/appshare.svg"
                text: qsTr("App Share")
                show: MyOstrel.inCall && MyOstrel.allowAppShare
                onShowChanged: if (!show && tools.state === "appList") tools.state = ""
                onClicked: mainView.togglePanel("appList")
            }
        }

        FloatingButton {
            objectName: "settingsButton"
            width: parent.width
            anchors.bottom: parent.bottom
            img: "svg/settings.svg"
            text: qsTr("Settings")
            onClicked: topLevel.loadView("PopUpSettings.qml", {})
        }
    }

    // The panel area.
    FloatingTools {
        id: tools
        objectName: "floatingTools"
        z: 5
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; topMargin: 10; bottomMargin: 10 }
        anchors.leftMargin: state === "participantList" ? 128 : 96
        conferenceButton: conferenceBtn
        contactsButton: contactsBtn
        chatButton: chatBtn
        dialPadButton: dialPadBtn
        appShareButton: appShareBtn
    }

    // The share tile: a received share or the own played video file.
    Item {
        id: shareArea
        objectName: "shareArea"
        anchors { left: tools.right; top: parent.top; bottom: parent.bottom; topMargin: 24; bottomMargin: 24 }
        anchors.leftMargin: shareTile.show ? 16 : -8
        width: shareTile.show ? shareTile.width : MyOstrel.appSpace

        readonly property real gwidth: mainView.width * 2 / 3 - shareArea.x - 20
        readonly property real gheight: shareArea.height - 45

        VideoFrame {
            id: shareTile
            objectName: "shareTile"
            role: "APP"
            videoArea: videoAreaItem
            anchors.verticalCenter: parent.verticalCenter
            // Wide enough for its caption while the video area keeps its
            // least width: a narrow share's picture then lies centred.
            width: Math.max(size.w, Math.min(captionWidth, mainView.width - shareArea.x - videoAreaItem.minWidth
                                                           - 2 * videoAreaItem.margin - 20))
            height: size.h
            readonly property var size: {
                var pw = vidSizeWidth, ph = vidSizeHeight
                var gw = shareArea.gwidth, gh = shareArea.gheight
                var ratio = pw / ph
                if (pw < gw && ph < gh)
                    return { "w": pw + 20, "h": ph + 45 }
                if (ratio > gw / gh)
                    return { "w": gw + 20, "h": gw / ratio + 45 }
                return { "w": gh * ratio, "h": gh + 45 }
            }
        }
    }

    VideoArea {
        id: videoAreaItem
        objectName: "videoArea"
        anchors { left: shareArea.right; right: parent.right; top: parent.top; bottom: parent.bottom }
        anchors.leftMargin: shareTile.show ? -4 : 0
        margin: shareTile.show ? 24 : 36
    }

    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 25
        gradient: Gradient {
            GradientStop { position: 0.0; color: "transparent" }
            GradientStop { position: 1.0; color: Style.bgBottomColor }
        }
    }

    // The detailed status box.
    Rectangle {
        id: statusBox
        objectName: "statusBox"
        z: 6
        anchors { right: parent.right; top: parent.top; margins: 10 }
        width: statusColumn.width + 20
        height: statusColumn.height + 16
        radius: 4
        color: Style.makeTransparent(Style.listBGColor, 0.4)
        border.color: Style.makeTransparent(Style.lightBorderColor, 0.4)
        opacity: Settings.showStatus ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }

        Column {
            id: statusColumn
            x: 10; y: 8
            Repeater {
                model: [
                    "Korvalin Version " + ApplicationVersion + "  " + SvnRevision,
                    MyOstrel.info,
                    "Quality: " + MyOstrel.qualityInfo,
                    "Send Video: " + MyOstrel.sendVideoInfo,
                    "Send Audio: " + MyOstrel.sendAudioInfo,
                    VideoIn ? VideoIn.info : "",
                    QMLManager.info,
                    "Avg. render time: " + renderTimer.averageRenderTime.toPrecision(2)
                        + "ms  fps: " + renderTimer.averageFPS.toPrecision(2)
                ]
                Text {
                    objectName: "statusLine_" + index
                    visible: index < 5 || index === 7 || modelData !== ""
                    font.pixelSize: 12
                    color: Style.infoTextColor
                    style: Text.Outline
                    styleColor: Style.listBGColor
                    textFormat: Text.PlainText
                    text: modelData
                }
            }
        }
        RenderTimer { id: renderTimer }
        Image {
            anchors { right: parent.right; top: parent.top; margins: 2 }
            width: 12; height: 12
            sourceSize { width: 12; height: 12 }
            source: "svg/close.svg"
            MouseArea { anchors.fill: parent; onClicked: Settings.showStatus = false }
        }
    }

    Connections {
        target: MyOstrel
        function onInvited(caller) { topLevel.loadView("PopUpInvite.qml", { "caller": caller }) }
        function onMessagePopup(text, caption) { topLevel.loadView("PopUp.qml", { "caption": caption, "body": text }) }
    }

    Component.onCompleted: {
        topLevel.showStatus("")
        MyOstrel.ostrelViewCreated()
    }
}
