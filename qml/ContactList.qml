import QtQuick 2.15
import QtQuick.XmlListModel 2.0
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// The user's contacts as the directory lists them, with their presence; a
// filter over them and, on request, a search of the whole directory.
// Double click calls a contact; a selected row offers chat, call and
// adding or deleting the contact.
FoldableList {
    id: contacts
    title: qsTr("Contacts")

    property int reloadInterval: 120000
    property int searchDelay: 500
    property date lastUpdated: new Date(0)
    property bool first_update: true
    property bool showOffline: false
    property bool searchOnServer: false
    property string filterString: ""
    property string searchString: ""
    property string selectedContact: ""
    // The online contacts of the last completed load.
    property var onlineContacts: []
    readonly property var filterRegEx: filterString === "" ? null : makeRegExp(filterString)
    readonly property string base: Settings.databaseURL
    readonly property string user: Settings.user_mail

    signal contactListUpdated()
    signal writeToRequested(string name, string email)

    model: searchOnServer ? searchModel : buddyModel

    // A user's text as a case-insensitive pattern; text that is no valid
    // pattern is matched literally.
    function makeRegExp(text) {
        try {
            return new RegExp(text, "i")
        } catch (e) {
            return new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "i")
        }
    }

    function escapeHtmlChars(name) { return ViewHelpers.escapeHtmlChars(name) }
    function setHtmlChars(text) { return ViewHelpers.setHtmlChars(text) }

    // Numbers the reply leaves out read as 0.
    function num(v) {
        var n = Number(v)
        return isNaN(n) ? 0 : n
    }

    function rowOf(m, i) {
        var r = m.get(i)
        return { "error": num(r.error), "name": r.name, "email": r.email, "firma": r.firma, "land": r.land,
                 "online": num(r.online), "conf": num(r.konferenz) % 10,
                 "locked": Math.floor((num(r.konferenz) % 100) / 10), "away": Math.floor(num(r.konferenz) / 100),
                 "buddyflag": num(r.buddyflag) }
    }

    // The buddy-list rows (reloaded first when the last load is older than
    // a quarter of the reload interval; the rows returned are the current).
    function getContacts() {
        if (new Date().getTime() - lastUpdated.getTime() > reloadInterval / 4)
            reloadBuddies()
        var list = []
        for (var i = 0; i < buddyModel.count; ++i)
            list.push(rowOf(buddyModel, i))
        return list
    }

    function getStringOnlineContacts() {
        var list = []
        for (var i = 0; i < buddyModel.count; ++i) {
            var r = buddyModel.get(i)
            if (num(r.online) === 1 && num(r.buddyflag) !== 0)
                list.push(escapeHtmlChars(r.name) + "/" + r.email)
        }
        return list
    }

    function startCall(name, email, buddyflag) {
        if (buddyflag !== 0) {
            selectedContact = ""
            MyOstrel.create_call(name + "/" + email)
        } else {
            topLevel.loadView("PopUp.qml", { "caption": escapeHtmlChars(name) + "/" + email,
                                             "body": qsTr("This participant has to accept your contact request first!") })
        }
    }

    function reloadBuddies() {
        reloadTimer.restart()
        buddyModel.reload()
    }

    function reloadShown() {
        if (searchOnServer)
            searchModel.reload()
        else
            reloadBuddies()
    }

    function startServerSearch() {
        searchString = filterString
        searchOnServer = true
        searchModel.reload()
    }

    function endServerSearch() {
        searchOnServer = false
    }

    function rowShown(error, name, email, online) {
        if (filterRegEx !== null)
            return error > 0 || filterRegEx.test(escapeHtmlChars(name)) || filterRegEx.test(email)
        return online === 1 || showOffline
    }

    // Adds or deletes a contact after the user confirmed it.
    function changeContact(action, name, email, fromSearch) {
        var shown = escapeHtmlChars(name)
        var endpoint = action === "add" ? "buddylist_save.php" : "buddylist_delete.php"
        var url = ViewHelpers.directoryUrl(base, endpoint, [["teilnehmer_mail", user], ["buddy_mail", email]])
        var request = new XMLHttpRequest()
        request.onreadystatechange = function () {
            if (request.readyState !== XMLHttpRequest.DONE)
                return
            if (request.status !== 200) {
                topLevel.loadView("PopUp.qml", { "caption": "Error",
                                                 "body": "Communication to database failed.\n\n" + "Could not "
                                                         + action + " '" + shown + "'." })
                return
            }
            MyOstrel.slot_sendRefresh(shown + "/" + email, !(action === "add" && fromSearch))
            contacts.endServerSearch()
            contacts.reloadBuddies()
        }
        request.open("GET", url)
        request.send()
    }

    function askChange(action, name, email, fromSearch) {
        var shown = escapeHtmlChars(name)
        var body = action === "add" ? qsTr("Really add %1 to contact list?").arg(shown)
                                    : qsTr("Really delete %1 from contact list?").arg(shown)
        topLevel.loadView("PopUp.qml", { "body": body, "buttonText1": qsTr("Yes"), "buttonText2": qsTr("No") }, {
            "accepted": function () {
                contacts.selectedContact = ""
                contacts.changeContact(action, name, email, fromSearch)
            }
        })
    }

    XmlListModel {
        id: buddyModel
        objectName: "buddyModel"
        source: contacts.base === "" || contacts.user === "" ? ""
                : ViewHelpers.directoryUrl(contacts.base, "buddylist_select.php", [["teilnehmer_mail", contacts.user]])
        query: "/daten/user"
        XmlRole { name: "error"; query: "error/number()" }
        XmlRole { name: "name"; query: "name/string()" }
        XmlRole { name: "email"; query: "email/string()" }
        XmlRole { name: "firma"; query: "firma/string()" }
        XmlRole { name: "land"; query: "land/string()" }
        XmlRole { name: "online"; query: "online/number()" }
        XmlRole { name: "konferenz"; query: "konferenz/number()" }
        XmlRole { name: "buddyflag"; query: "buddyflag/number()" }
        onStatusChanged: {
            if (status === XmlListModel.Ready) {
                contacts.lastUpdated = new Date()
                contacts.onlineContacts = contacts.getStringOnlineContacts()
                contacts.contactListUpdated()
                if (contacts.first_update) {
                    contacts.first_update = false
                    MyOstrel.slot_sendUpdate(true)
                }
            } else if (status === XmlListModel.Error) {
                console.log("ContactList: buddy list request failed: " + errorString())
            }
        }
    }

    XmlListModel {
        id: searchModel
        objectName: "searchModel"
        source: !contacts.searchOnServer || contacts.searchString === "" ? ""
                : ViewHelpers.directoryUrl(contacts.base, "data_select_xml.php",
                                           [["teilnehmer_mail", contacts.user],
                                            ["default_search", contacts.setHtmlChars(contacts.searchString)]])
        query: "/daten/user"
        XmlRole { name: "error"; query: "error/number()" }
        XmlRole { name: "name"; query: "name/string()" }
        XmlRole { name: "email"; query: "email/string()" }
        XmlRole { name: "firma"; query: "firma/string()" }
        XmlRole { name: "land"; query: "land/string()" }
        XmlRole { name: "online"; query: "online/number()" }
        XmlRole { name: "konferenz"; query: "konferenz/number()" }
        XmlRole { name: "buddyflag"; query: "buddyflag/number()" }
    }

    Timer {
        id: reloadTimer
        interval: contacts.reloadInterval
        repeat: true
        running: true
        onTriggered: buddyModel.reload()
    }

    Timer {
        id: searchTimer
        interval: contacts.searchDelay
        onTriggered: contacts.searchString = contacts.filterString
    }

    Connections {
        target: MyOstrel
        function onDoContactListUpdate() { contacts.reloadBuddies() }
    }

    onShowChanged: if (show) reloadBuddies()

    header: Rectangle {
        width: ListView.view ? ListView.view.width : 0
        height: 40
        color: Style.listBGColor
        onActiveFocusChanged: if (activeFocus) search.forceActiveFocus()
        RoundedTextInput {
            id: search
            objectName: "contactSearch"
            anchors { fill: parent; margins: 4 }
            textHint: qsTr("Search")
            clearOnCancel: true
            onTextChanged: {
                if (text === "")
                    contacts.endServerSearch()
                contacts.filterString = text
                if (!contacts.searchOnServer)
                    return
                var oneError = searchModel.count === 1 && contacts.num(searchModel.get(0).error) > 0
                if (oneError || !contacts.makeRegExp(contacts.searchString).test(contacts.filterString))
                    contacts.searchString = contacts.filterString
                else
                    searchTimer.restart()
            }
            onAccepted: {
                if (contacts.searchOnServer)
                    contacts.searchString = contacts.filterString
                contacts.reloadShown()
            }
            onKeyPressed: if (event.key !== Qt.Key_Escape) reloadTimer.restart()
            onActiveFocusChanged: if (activeFocus) reloadTimer.restart()
        }
    }

    footer: Rectangle {
        width: ListView.view ? ListView.view.width : 0
        height: 28
        color: Style.listBGColor
        Text {
            objectName: "contactFooterLink"
            anchors.centerIn: parent
            font.pixelSize: 12
            font.bold: true
            font.underline: true
            color: Style.iconColor
            textFormat: Text.PlainText
            text: contacts.searchOnServer ? qsTr("exit search")
                  : contacts.filterString !== "" ? qsTr("search on server")
                  : contacts.showOffline ? qsTr("show online contacts only")
                  : qsTr("show offline contacts")
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    if (!contacts.searchOnServer && contacts.filterString !== "") {
                        contacts.startServerSearch()
                    } else {
                        contacts.endServerSearch()
                        contacts.showOffline = !contacts.showOffline
                    }
                }
            }
        }
    }

    delegate: FoldableListEntry {
        id: row
        objectName: "contact_" + model.email
        width: ListView.view ? ListView.view.width : 0
        h: 41
        readonly property int error: contacts.num(model.error)
        readonly property int online: contacts.num(model.online)
        readonly property int konferenz: contacts.num(model.konferenz)
        readonly property int conf: konferenz % 10
        readonly property int locked: Math.floor((konferenz % 100) / 10)
        readonly property int away: Math.floor(konferenz / 100)
        readonly property int buddyflag: contacts.num(model.buddyflag)
        readonly property bool fromSearch: contacts.searchOnServer
        readonly property string shownName: contacts.escapeHtmlChars(model.name)
        show: contacts.rowShown(error, model.name, model.email, online)
        isSelected: contacts.selectedContact !== "" && contacts.selectedContact === model.email


        MouseArea {
            anchors.fill: parent
            onClicked: contacts.selectedContact = row.isSelected ? "" : model.email
            onDoubleClicked: if (!row.fromSearch) contacts.startCall(model.name, model.email, row.buddyflag)
        }

        Row {
            id: leftIcons
            anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
            InlineListIcon {
                objectName: "statusIcon"
                show: row.error <= 0 && row.online === 1 && !row.isSelected
                source: row.conf > 0 ? (row.away > 0 ? "svg/contact_conf_away.svg" : "svg/contact_conf.svg")
                                     : (row.away > 0 ? "svg/contact_away.svg" : "svg/contact.svg")
                Image {
                    anchors { right: parent.right; bottom: parent.bottom }
                    width: 12; height: 12
                    sourceSize { width: 12; height: 12 }
                    source: "svg/lock.svg"
                    visible: row.locked > 0 && parent.width > 0
                }
            }
            InlineListIcon {
                objectName: "changeIcon"
                readonly property string action: row.fromSearch && row.buddyflag === 0 ? "add" : "delete"
                show: row.isSelected && row.error <= 0
                source: action === "add" ? "svg/plus.svg" : "svg/trash.svg"
                mouse.onClicked: contacts.askChange(action, model.name, model.email, row.fromSearch)
            }
        }

        Column {
            anchors { left: leftIcons.right; leftMargin: 4; right: rightIcons.left; verticalCenter: parent.verticalCenter }
            Text {
                objectName: "contactName"
                width: parent.width
                elide: Text.ElideRight
                font.pixelSize: 14
                color: row.buddyflag !== 0 ? "black" : Style.lightTextColor
                textFormat: Text.RichText
                text: row.error === 9 ? qsTr("Too many results.")
                      : row.error === 4 ? qsTr("No results found.")
                      : ViewHelpers.safeRich(row.shownName)
            }
            Text {
                objectName: "contactDetail"
                width: parent.width
                elide: Text.ElideRight
                font.pixelSize: 10
                color: Style.lightTextColor
                textFormat: Text.PlainText
                text: row.error === 9 || row.error === 4 ? qsTr("Please refine your search.") : model.email
            }
        }

        Row {
            id: rightIcons
            anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
            readonly property bool offered: row.isSelected && row.online === 1 && !row.fromSearch
            InlineListIcon {
                objectName: "chatIcon"
                show: rightIcons.offered
                source: "svg/chat.svg"
                mouse.onClicked: contacts.writeToRequested(row.shownName, model.email)
            }
            InlineListIcon {
                objectName: "callIcon"
                show: rightIcons.offered
                source: "svg/call.svg"
                mouse.onClicked: contacts.startCall(model.name, model.email, row.buddyflag)
            }
        }
    }
}
