import QtQuick 2.15
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// The chat panel's input row: the recipient with its suggestions, and the
// text field that sends on Return.
Rectangle {
    id: area
    property Item chat: null
    property var suggestions: []
    property int highlighted: 0

    height: column.height + 12
    color: Style.listBGColor
    onActiveFocusChanged: if (activeFocus) focusRecipient()

    function focusText() { textField.forceActiveFocus() }
    function focusRecipient() { recipient.forceActiveFocus() }

    // What the recipient field shows for the chat's recipient.
    function refreshRecipient() {
        if (!chat)
            return
        if (chat.toName === "" && chat.toEmail === "")
            recipient.text = MyOstrel.inCall ? qsTr("Conference") : ""
        else
            recipient.text = chat.toName !== "" ? chat.toName : chat.toEmail
    }

    function updateSuggestions() {
        var list = []
        var text = recipient.text
        if (MyOstrel.inCall)
            list.push({ "name": "<b>Conference</b>", "email": "(default)", "conference": true })
        if (text !== "" && chat) {
            var re
            try {
                re = new RegExp(text, "i")
            } catch (e) {
                re = new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "i")
            }
            var targets = chat.getChatTargets()
            for (var i = 0; i < targets.length; ++i) {
                var t = targets[i]
                var name = ViewHelpers.escapeHtmlChars(t.name)
                if (t.online !== 1 || t.buddyflag === 0)
                    continue
                if (re.test(name) || re.test(t.email) || re.test(name + "/" + t.email))
                    list.push({ "name": name, "email": t.email, "conference": false })
            }
        }
        suggestions = list
        highlighted = 0
    }

    // Picking "Conference" sends to the whole conference again.
    function pick(entry) {
        if (entry.conference) {
            chat.setRecipient("", "")
            recipient.text = ""
        } else {
            recipient.text = entry.name + "/" + entry.email
        }
        textField.forceActiveFocus()
    }

    Connections {
        target: area.chat
        function onUpdateToText() { area.refreshRecipient() }
    }
    Connections {
        target: MyOstrel
        function onInCallStateChanged(state) { area.refreshRecipient() }
    }
    Connections {
        target: area.chat ? area.chat.contactList : null
        ignoreUnknownSignals: true
        function onContactListUpdated() { if (recipient.activeFocus) area.updateSuggestions() }
    }

    Column {
        id: column
        x: 6; y: 6
        width: parent.width - 12
        spacing: 6

        Row {
            width: parent.width
            spacing: 6
            Text {
                id: toLabel
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: 12
                color: Style.titleTextColor
                text: qsTr("To:")
            }
            Rectangle {
                width: parent.width - toLabel.width - 6
                height: 24
                radius: 12
                border.color: Style.lightBorderColor
                TextInput {
                    id: recipient
                    objectName: "chatRecipient"
                    anchors { left: parent.left; right: clearIcon.left; verticalCenter: parent.verticalCenter
                              leftMargin: 10; rightMargin: 4 }
                    font.pixelSize: 12
                    clip: true
                    onTextChanged: if (activeFocus) area.updateSuggestions()
                    onActiveFocusChanged: {
                        if (activeFocus) {
                            area.updateSuggestions()
                            return
                        }
                        var t = text.trim()
                        if (t === "" || t !== area.chat.toName) {
                            if (MyOstrel.inCall && t === qsTr("Conference"))
                                area.chat.setRecipient("", "")
                            else {
                                var r = area.chat.splitNameMail(t)
                                area.chat.setRecipient(r.name, r.email)
                            }
                        }
                        area.refreshRecipient()
                    }
                    Keys.onDownPressed: area.highlighted = Math.min(area.suggestions.length - 1, area.highlighted + 1)
                    Keys.onUpPressed: area.highlighted = Math.max(0, area.highlighted - 1)
                    Keys.onReturnPressed: {
                        if (area.suggestions.length > 0)
                            area.pick(area.suggestions[area.highlighted])
                        else
                            textField.forceActiveFocus()
                    }
                    Keys.onEnterPressed: Keys.onReturnPressed(event)
                    KeyNavigation.tab: textField
                    KeyNavigation.backtab: textField
                    Text {
                        anchors.fill: parent
                        visible: recipient.text === "" && MyOstrel.inCall
                        color: Style.disabledButtonColor
                        font.pixelSize: 12
                        text: qsTr("Conference (default)")
                    }
                }
                Text {
                    id: clearIcon
                    anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
                    text: "x"
                    color: Style.lightTextColor
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            area.chat.setRecipient("", "")
                            recipient.text = ""
                        }
                    }
                }
            }
        }

        // Suggestions while the recipient field has the focus.
        Column {
            objectName: "chatSuggestions"
            width: parent.width
            visible: recipient.activeFocus && area.suggestions.length > 0
            Repeater {
                model: recipient.activeFocus ? area.suggestions : []
                Rectangle {
                    width: parent.width
                    height: 22
                    color: index === area.highlighted ? Style.ostrelBlue : "white"
                    Text {
                        anchors { fill: parent; leftMargin: 6 }
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        textFormat: modelData.conference ? Text.StyledText : Text.RichText
                        text: modelData.conference ? modelData.name + " " + modelData.email
                                                   : ViewHelpers.safeRich(modelData.name + "/" + modelData.email)
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: area.pick(modelData)
                    }
                }
            }
        }

        Rectangle {
            width: parent.width
            height: Math.max(48, textField.contentHeight + 12)
            radius: 4
            border.color: Style.lightBorderColor
            TextEdit {
                id: textField
                objectName: "chatTextField"
                anchors { fill: parent; margins: 6 }
                font.pixelSize: 12
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAnywhere
                Keys.onReturnPressed: {
                    if (area.chat.sendMessageOrFile("message", text))
                        text = ""
                }
                Keys.onEnterPressed: Keys.onReturnPressed(event)
                KeyNavigation.tab: recipient
                KeyNavigation.backtab: recipient
            }
        }
    }
}
