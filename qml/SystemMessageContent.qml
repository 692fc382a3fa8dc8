import QtQuick 2.15
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// A conference event: its text with the participant's name as a bold link
// that addresses the participant.
Item {
    id: content
    property Item chat: null
    property string participant: ""
    property string text: ""
    property var time: new Date()
    property int stamp: 0

    width: parent ? parent.width : 0
    height: Math.max(line.height, timeLabel.height) + 2

    function timeText() {
        var t = new Date(time)
        return chat && chat.isToday(t) ? Qt.formatTime(t, Qt.DefaultLocaleShortDate)
                                       : Qt.formatDateTime(t, Qt.DefaultLocaleShortDate)
    }

    Connections {
        target: content.chat
        function onUpdateTimestamps() { content.stamp += 1 }
    }

    Text {
        id: line
        anchors { left: parent.left; right: timeLabel.left; rightMargin: 4 }
        font.pixelSize: 12
        color: Style.ostrelBlue
        linkColor: Style.ostrelBlue
        wrapMode: Text.Wrap
        textFormat: Text.RichText
        text: {
            var link = "<b>" + ViewHelpers.personLink(content.participant,
                                                        ViewHelpers.namePart(content.participant)) + "</b>"
            return ViewHelpers.safeRich(content.text).split("%1").join(link)
        }
        onLinkActivated: {
            var person = ViewHelpers.personOfLink(link)
            var m = /(^.*)\/(.*)/.exec(person)
            if (m && content.chat)
                content.chat.writeTo(m[1], m[2])
        }
    }
    Text {
        id: timeLabel
        anchors { right: parent.right; top: parent.top }
        font.pixelSize: 11
        color: Style.lightTextColor
        text: content.stamp >= 0 ? content.timeText() : ""
    }
}
