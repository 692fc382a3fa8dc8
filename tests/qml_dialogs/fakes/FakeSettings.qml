import QtQuick 2.15

// The settings object: its values and the login slots, which only record.
CallLog {
    property string user_login: ""
    property string user_mail: ""
    property string password: ""
    property string databaseURL: ""
    property bool autoaccept: false
    property size videoSize: Qt.size(320, 192)
    property string videoInDev: ""
    property size customVidSize: Qt.size(0, 0)
    property int bitRate: 256
    property string audioInDev: ""
    property string audioOutDev: ""
    property bool showStatus: false

    function save() { called("save", arguments) }
    function startLogin() { called("startLogin", arguments) }
    function slot_loginChanged() { called("slot_loginChanged", arguments) }
    function slot_loginCreated(name) { called("slot_loginCreated", arguments) }
}
