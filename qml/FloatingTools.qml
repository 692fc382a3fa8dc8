import QtQuick 2.15

// The fold-out panel area next to the button column: at most one of the
// five panels is open (state names the panel, "" for none). The
// participant list opens by itself when a call starts and closes when the
// call ends, unless the user chose another panel meanwhile.
Item {
    id: tools

    property Item conferenceButton: null
    property Item contactsButton: null
    property Item chatButton: null
    property Item dialPadButton: null
    property Item appShareButton: null

    property alias participantList: participantList
    property alias contactList: contactList
    property alias chatWindow: chatWindow
    property alias dialPad: dialPad
    property alias appList: appList

    property bool openedByCall: false
    readonly property bool inCall: MyOstrel.inCall

    state: ""
    width: state === "" ? 0 : 250
    Behavior on width { NumberAnimation { duration: 150 } }

    onInCallChanged: {
        if (inCall) {
            if (state !== "participantList") {
                state = "participantList"
                openedByCall = true
            }
        } else if (openedByCall && state === "participantList") {
            state = ""
        }
        if (!inCall)
            openedByCall = false
    }

    onStateChanged: {
        if (state !== "participantList")
            openedByCall = false
        if (topLevel.toolTip)
            topLevel.toolTip.hide()
    }

    // The user's choice of panel.
    function toggle(name) {
        openedByCall = false
        state = state === name ? "" : name
    }

    Connections {
        target: MyOstrel
        function onIsSipStateChanged(state) {
            if (tools.state === "dialPad")
                tools.state = ""
        }
    }

    ParticipantList {
        id: participantList
        objectName: "participantList"
        show: tools.state === "participantList"
        refButton: tools.conferenceButton
        maxTopPos: tools.conferenceButton ? tools.conferenceButton.y : 0
    }
    ContactList {
        id: contactList
        objectName: "contactList"
        show: tools.state === "contactList"
        refButton: tools.contactsButton
        maxTopPos: tools.contactsButton ? tools.contactsButton.y : 0
        onWriteToRequested: chatWindow.writeTo(name, email)
    }
    ChatWindow {
        id: chatWindow
        objectName: "chatWindow"
        show: tools.state === "chatWindow"
        refButton: tools.chatButton
        maxTopPos: tools.contactsButton ? tools.contactsButton.y : 0
        contactList: tools.contactList
        onOpenRequested: tools.state = "chatWindow"
    }
    DialPad {
        id: dialPad
        objectName: "dialPad"
        show: tools.state === "dialPad"
        refButton: tools.dialPadButton
        maxTopPos: tools.contactsButton ? tools.contactsButton.y : 0
    }
    AppShareList {
        id: appList
        objectName: "appList"
        show: tools.state === "appList"
        refButton: tools.appShareButton
        maxTopPos: tools.contactsButton ? tools.contactsButton.y : 0
        onCloseRequested: tools.state = ""
    }
}
