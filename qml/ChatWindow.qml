import QtQuick 2.15
import QtQuick.Dialogs 1.1
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// The chat: the conference's message log, a recipient (empty: the whole
// conference) and the text field. It keeps the count of unread messages
// and marks where they begin.
FoldableList {
    id: chatRoot
    title: qsTr("Chat")
    model: MessageLogModel
    list.snapMode: ListView.NoSnap

    property FoldableList contactList: null
    property string toName: ""
    property string toEmail: ""
    property int unreadMarkerAt: -1
    readonly property real maxWidth: width
    readonly property var nameRegExp: /(^.*)\/(.*)/
    property bool wasAtEnd: true

    signal messageReceived(var message)
    signal updateToText()
    signal updateTimestamps()
    signal openRequested()

    function splitNameMail(text) {
        var m = nameRegExp.exec(String(text))
        return m ? { "name": m[1], "email": m[2] } : { "name": "", "email": "" }
    }

    function isToday(date) {
        var now = new Date()
        return date.getDate() === now.getDate() && date.getMonth() === now.getMonth()
            && date.getFullYear() === now.getFullYear()
    }

    function setRecipient(name, email) {
        toName = name
        toEmail = email
        updateToText()
    }

    function writeTo(name, email) {
        setRecipient(name, email)
        openRequested()
        if (list.footerItem)
            list.footerItem.focusText()
    }

    // Who a message can go to: in a call the participants first, then the
    // contacts that are not in the call, then the light-mode partner.
    function getChatTargets() {
        var buddies = contactList ? contactList.getContacts() : []
        var targets = []
        if (MyOstrel.inCall) {
            var mails = {}
            var names = ParticipantListModel.participants
            for (var i = 0; i < names.length; ++i) {
                if (names[i] === MyOstrel.nameMail)
                    continue
                var p = splitNameMail(names[i])
                mails[p.email] = true
                targets.push({ "name": p.name, "email": p.email, "online": 1, "buddyflag": 1 })
            }
            for (i = 0; i < buddies.length; ++i)
                if (!mails[buddies[i].email])
                    targets.push(buddies[i])
        } else {
            targets = buddies
        }
        if (MyOstrel.allowedLightTarget !== "") {
            var t = splitNameMail(MyOstrel.allowedLightTarget)
            targets.push({ "name": t.name, "email": t.email, "online": 1, "buddyflag": 1 })
        }
        return targets
    }

    function findTarget(name, email) {
        var targets = getChatTargets()
        for (var i = 0; i < targets.length; ++i)
            if (targets[i].email === email && ViewHelpers.escapeHtmlChars(targets[i].name) === name)
                return targets[i]
        return null
    }

    function isChatTargetAvailable() {
        var t = findTarget(toName, toEmail)
        return t !== null && t.online === 1
    }

    function sendMessageOrFile(type, text) {
        var to = toEmail
        if (toName !== "" && toEmail !== "")
            to = toName + "/" + toEmail
        if (to === "" && !MyOstrel.inCall)
            return false
        if (to !== "") {
            var who = toName + "/" + toEmail
            var t = findTarget(toName, toEmail)
            if (t !== null && t.online !== 1) {
                topLevel.loadView("PopUp.qml", { "caption": qsTr("User Offline"),
                                                 "body": qsTr("The user %1 is not online").arg(who) })
                return false
            }
            if (t === null) {
                topLevel.loadView("PopUp.qml", { "caption": qsTr("Not found"),
                                                 "body": qsTr("Could not find %1").arg(who) + "\n"
                                                         + (MyOstrel.inCall
                                                            ? qsTr("The user is not in your contact list or the current conference.")
                                                            : qsTr("The user is not in your contact list.")) })
                return false
            }
        }
        if (type === "message") {
            var trimmed = String(text).trim()
            if (trimmed !== "")
                MyOstrel.send_chat_message(to, trimmed)
        } else if (type === "file") {
            fileDialog.open(to)
        }
        MessageLogModel.unreadMessages = 0
        return true
    }

    // Made when a file is to be sent, not before.
    Loader {
        id: fileDialog
        property string recipient: ""
        active: false
        sourceComponent: FileDialog {
            title: qsTr("Choose a file to send")
            selectMultiple: false
            onAccepted: MyOstrel.slot_send_file(fileDialog.recipient, fileUrl)
        }
        function open(to) {
            recipient = to
            active = true
            item.open()
        }
    }

    titleContent: Component {
        InlineListIcon {
            objectName: "fileTransferIcon"
            show: MyOstrel.inCall && moderator > 0 && !TouchUi
            source: "svg/file_transfer.svg"
            mouse.onClicked: {
                var who = chatRoot.toName !== "" ? chatRoot.toName
                        : chatRoot.toEmail !== "" ? chatRoot.toEmail : qsTr("all participants in the conference")
                topLevel.loadView("PopUp.qml", { "caption": qsTr("File Transfer"),
                                                 "body": qsTr("Do you want to tranfer a file to %1?").arg(who),
                                                 "buttonText1": qsTr("Select File"),
                                                 "buttonText2": qsTr("Cancel") },
                                  { "accepted": function () { chatRoot.sendMessageOrFile("file") } })
            }
        }
    }

    onShowChanged: {
        MessageLogModel.unreadMessages = 0
        if (!show) {
            unreadMarkerAt = -1
            return
        }
        if (isChatTargetAvailable() !== true)
            setRecipient("", "")
        updateToText()
        updateTimestamps()
        scrollTimer.restart()
        if (list.footerItem) {
            if (MyOstrel.inCall && toName === "" && toEmail === "")
                list.footerItem.focusText()
            else
                list.footerItem.focusRecipient()
        }
    }

    Timer {
        id: scrollTimer
        interval: 200
        onTriggered: {
            chatRoot.list.positionViewAtEnd()
            if (chatRoot.unreadMarkerAt !== -1)
                chatRoot.list.positionViewAtIndex(chatRoot.unreadMarkerAt, ListView.Contain)
        }
    }

    Timer {
        interval: 60000
        repeat: true
        running: true
        onTriggered: chatRoot.updateTimestamps()
    }

    Connections {
        target: MessageLogModel
        function onRowsAboutToBeInserted() { chatRoot.wasAtEnd = chatRoot.list.atYEnd || chatRoot.list.count === 0 }
        function onRowsInserted(parent, first, last) {
            if (MessageLogModel.unreadMessages === 0)
                chatRoot.unreadMarkerAt = first
            for (var i = first; i <= last; ++i) {
                var at = MessageLogModel.index(i, 0)
                var message = { "from": MessageLogModel.data(at, 257), "to": MessageLogModel.data(at, 258),
                                "text": MessageLogModel.data(at, 259), "direct": MessageLogModel.data(at, 261) === true,
                                "is_own": MessageLogModel.data(at, 262) === true,
                                "system_message": MessageLogModel.data(at, 263) === true }
                chatRoot.messageReceived(message)
                // A private message from someone else names the recipient
                // when none is set.
                if (!message.system_message && message.direct && !message.is_own
                        && chatRoot.toName === "" && chatRoot.toEmail === "") {
                    var f = chatRoot.splitNameMail(message.from)
                    chatRoot.setRecipient(f.name, f.email)
                }
            }
            if (chatRoot.wasAtEnd && !chatRoot.list.moving)
                endTimer.restart()
        }
    }

    // A new row keeps the list at its end once the view has laid it out.
    Timer {
        id: endTimer
        interval: 0
        onTriggered: chatRoot.list.positionViewAtEnd()
    }

    Connections {
        target: chatRoot.list
        function onAtYEndChanged() {
            if (chatRoot.show && chatRoot.list.atYEnd && chatRoot.list.moving)
                MessageLogModel.unreadMessages = 0
        }
        function onMovementEnded() {
            if (chatRoot.show && chatRoot.list.atYEnd)
                MessageLogModel.unreadMessages = 0
        }
    }

    // The bottom edge glows while unread messages wait below.
    Rectangle {
        objectName: "unreadGlow"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 10
        visible: chatRoot.show && MessageLogModel.unreadMessages > 0 && !chatRoot.list.atYEnd
        gradient: Gradient {
            GradientStop { position: 0.0; color: "transparent" }
            GradientStop { position: 1.0; color: Style.ostrelBlue }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: {
                MessageLogModel.unreadMessages = 0
                chatRoot.list.positionViewAtEnd()
            }
        }
    }

    footer: ChatInputArea {
        chat: chatRoot
        width: ListView.view ? ListView.view.width : 0
    }

    delegate: Item {
        id: row
        objectName: "chatRow_" + index
        width: ListView.view ? ListView.view.width : 0
        height: content.height + 5 + 7
        readonly property int rowIndex: index


        Rectangle {
            visible: index === chatRoot.unreadMarkerAt
            width: parent.width
            height: 1
            color: Style.titleTextColor
        }
        Loader {
            id: content
            y: 5
            x: 6
            width: parent.width - 12
            sourceComponent: model.system_message ? systemContent : chatContent
        }
        Component {
            id: chatContent
            ChatMessageContent {
                chat: chatRoot
                index: row.rowIndex
                from: model.from === undefined ? "" : model.from
                to: model.to === undefined ? "" : model.to
                text: model.text
                time: model.time
                direct: model.direct === true
                isOwn: model.is_own === true
            }
        }
        Component {
            id: systemContent
            SystemMessageContent {
                chat: chatRoot
                participant: model.participant === undefined ? "" : model.participant
                text: model.text
                time: model.time
            }
        }
    }
}
