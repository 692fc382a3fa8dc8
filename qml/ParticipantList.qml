import QtQuick 2.15
import CMyOstrel 1.0
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// The conference's participants: quality, name, speaking glow and the
// audio and video switches; a moderator (or the sharer) selects a row to
// hang up, remove or grant control.
FoldableList {
    id: participants
    title: qsTr("Participants")
    model: ParticipantListModel
    visible: count > 0 && height > 0

    property int selectedNum: -1
    property bool recording: false
    readonly property bool isModerator: moderator > 3

    function overlay(state) {
        if (state === CMyOstrel.AV_STATE_MUTE)
            return "svg/off.svg"
        if (state === CMyOstrel.AV_STATE_HAND)
            return "svg/hand.svg"
        return ""
    }

    titleContent: Component {
        Row {
            layoutDirection: Qt.RightToLeft
            spacing: 2
            InlineListIcon {
                objectName: "lockIcon"
                width: MyOstrel.isLocked ? 18 : 26
                show: participants.isModerator
                source: MyOstrel.isLocked ? "svg/lock.svg" : "svg/unlock.svg"
                mouse.onClicked: MyOstrel.slot_lock()
            }
            InlineListIcon {
                objectName: "recordIcon"
                show: enabledRecord
                source: participants.recording ? "svg/stop_record.svg" : "svg/record.svg"
                mouse.onClicked: {
                    participants.recording = !participants.recording
                    MyOstrel.slot_record(participants.recording)
                    if (!participants.recording)
                        topLevel.loadView("PopUpRecord.qml", {})
                }
            }
            InlineListIcon {
                objectName: "inviteIcon"
                show: !QMLManager.isLight && participants.isModerator
                source: "svg/letter.svg"
                mouse.onClicked: topLevel.loadView("PopUp.qml", {
                    "caption": qsTr("Send Invitation to your Korvalin"),
                    "body": qsTr("Click Mail to open your favorite mail app\nto send a mail with an invitation link.")
                            + "\n" + qsTr("Click Clipboard to copy the invitation link\nto the clipboard."),
                    "buttonText1": qsTr("Mail"),
                    "buttonText2": qsTr("Clipboard")
                }, {
                    "accepted": function () { MyOstrel.slot_emailInvite(true) },
                    "rejected": function () { MyOstrel.slot_emailInvite(false) }
                })
            }
        }
    }

    delegate: FoldableListEntry {
        id: row
        objectName: "participantRow_" + model.num
        width: ListView.view ? ListView.view.width : 0
        h: 41
        show: true
        isSelected: participants.selectedNum === model.num
        readonly property bool isOwn: model.num === 0
        readonly property bool isSip: ViewHelpers.isSipName(model.name)
        readonly property string nameText: ViewHelpers.namePart(model.name)
        readonly property string mailText: ViewHelpers.mailPart(model.name)
        readonly property bool showAv: !isSip && (moderator >= 0 || !isOwn)
        readonly property real avOpacity: (participants.isModerator || isOwn) ? (isSelected ? 1.0 : 0.6)
                                                                               : (isSelected ? 0.4 : 0.3)

        // Withdraws a grant when the own share ends.
        Connections {
            target: MyOstrel
            function onIsShareStateChanged(state) {
                if (!state && model.appCtrlState)
                    MyOstrel.slot_disableAppCtrl(model.num)
            }
        }

        MouseArea {
            anchors.fill: parent
            onClicked: {
                if ((participants.isModerator || MyOstrel.isShare) && !row.isSelected)
                    participants.selectedNum = model.num
                else
                    participants.selectedNum = -1
            }
        }

        Row {
            id: leftIcons
            anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
            InlineListIcon {
                objectName: "hangupIcon"
                show: row.isSelected && participants.isModerator
                source: "svg/hangup.svg"
                mouse.onClicked: {
                    if (row.isOwn)
                        MyOstrel.slot_hangup()
                    else
                        MyOstrel.slot_kickoff(model.num)
                    participants.selectedNum = -1
                }
            }
            InlineListIcon {
                show: !row.isSip && (!row.isSelected || !participants.isModerator)
                source: "svg/quality_" + Math.max(0, Math.min(4, model.quality)) + ".svg"
            }
        }

        MyGlow {
            target: texts
            isActive: model.isSpeaking || row.isSelected
            glowStrenght: row.isSelected ? 1.0 : 0.8
        }

        Column {
            id: texts
            anchors { left: leftIcons.right; leftMargin: 4; right: rightIcons.left; verticalCenter: parent.verticalCenter }
            Text {
                objectName: "participantName"
                width: parent.width
                elide: Text.ElideRight
                font.pixelSize: 14
                color: Style.titleTextColor
                textFormat: Text.RichText
                text: ViewHelpers.safeRich(row.nameText)
            }
            Text {
                width: parent.width
                elide: Text.ElideRight
                font.pixelSize: 10
                color: Style.lightTextColor
                textFormat: Text.PlainText
                text: row.mailText
            }
        }

        Row {
            id: rightIcons
            anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
            InlineListIcon {
                objectName: "appCtrlIcon_" + model.num
                show: model.appCtrlState
                      || (row.isSelected && moderator > 0 && !row.isOwn && MyOstrel.inCall && MyOstrel.isShare)
                source: model.appCtrlState ? "svg/ctrl_granted.svg" : "svg/ctrl_withdrawn.svg"
                mouse.onClicked: {
                    if (model.appCtrlState)
                        MyOstrel.slot_disableAppCtrl(model.num)
                    else
                        MyOstrel.slot_enableAppCtrl(model.num)
                }
            }
            InlineListIcon {
                objectName: "videoIcon"
                show: row.showAv
                opacity: row.avOpacity
                source: "svg/camera.svg"
                mouse.onClicked: {
                    if (row.isOwn)
                        MyOstrel.slot_sendVideo(MyOstrel.ownVideoState === CMyOstrel.AV_STATE_MUTE)
                    else
                        MyOstrel.slot_remoteVideo(model.num, model.videoState !== CMyOstrel.AV_STATE_SEND)
                }
                Image {
                    anchors { right: parent.right; bottom: parent.bottom }
                    width: 14; height: 14
                    sourceSize { width: 14; height: 14 }
                    source: participants.overlay(row.isOwn ? MyOstrel.ownVideoState : model.videoState)
                    visible: source != "" && parent.width > 0
                }
            }
            InlineListIcon {
                objectName: "audioIcon"
                show: row.showAv
                opacity: row.avOpacity
                source: "svg/microphone.svg"
                mouse.onClicked: {
                    if (row.isOwn)
                        MyOstrel.slot_sendAudio(MyOstrel.ownAudioState === CMyOstrel.AV_STATE_MUTE)
                    else
                        MyOstrel.slot_remoteAudio(model.num, model.audioState !== CMyOstrel.AV_STATE_SEND)
                }
                Image {
                    anchors { right: parent.right; bottom: parent.bottom }
                    width: 14; height: 14
                    sourceSize { width: 14; height: 14 }
                    source: participants.overlay(row.isOwn ? MyOstrel.ownAudioState : model.audioState)
                    visible: source != "" && parent.width > 0
                }
            }
        }
    }
}
