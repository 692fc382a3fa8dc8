import QtQuick 2.15
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// A chat message: who wrote it (and, privately, to whom), when, and the
// text. Names of others are links that address them.
Item {
    id: content
    property Item chat: null
    property int index: -1
    property string from: ""
    property string to: ""
    property string text: ""
    property var time: new Date()
    property bool direct: false
    property bool isOwn: false
    property int stamp: 0

    width: parent ? parent.width : 0
    height: head.height + body.height + 2

    function headLine() {
        var me = qsTr("Me")
        var s = isOwn ? me : ViewHelpers.personLink(from, ViewHelpers.namePart(from))
        if (direct)
            s += " \u2192 " + (isOwn ? ViewHelpers.personLink(to, ViewHelpers.namePart(to)) : me)
        return s
    }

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
        id: head
        objectName: "chatHead_" + content.index
        anchors { left: parent.left; right: timeLabel.left; rightMargin: 4 }
        font.pixelSize: 12
        color: content.direct ? Style.redTextColor : Style.titleTextColor
        linkColor: color
        textFormat: Text.RichText
        elide: Text.ElideRight
        text: content.headLine()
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
    TextEdit {
        id: body
        objectName: "chatText_" + content.index
        anchors { left: parent.left; right: parent.right; top: head.bottom; topMargin: 2 }
        readOnly: true
        selectByMouse: !TouchUi
        wrapMode: TextEdit.Wrap
        font.pixelSize: 12
        color: Style.titleTextColor
        textFormat: TextEdit.RichText
        // The controller hands chat texts over as safe rich text: escaped,
        // with the first web address as a link.
        text: content.text
        // What the reader sees, without the markup.
        readonly property string shownText: length >= 0 ? getText(0, length) : ""
        onLinkActivated: ViewHelpers.openLink(link)
    }
}
