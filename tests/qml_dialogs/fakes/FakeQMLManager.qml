import QtQuick 2.15

// The user-interface host as the views see it.
CallLog {
    property bool isLight: false
    property string info: "CPU: 2.00 GHz  Cores: 2/4"
    signal loadView(string file_name, var parameters)
    signal statusUpdate(string display)

    function showView(file, parameters) { called("showView", arguments); loadView(file, parameters ? parameters : {}) }
    function showStatus(text) { called("showStatus", arguments); statusUpdate(text) }
    function connectToServer(nameMail) { called("connectToServer", arguments) }
    function randomUUIDString() { return "{00000000-0000-4000-8000-000000000001}" }
    function restartApplication() { called("restartApplication", arguments) }
    function setIsLight(value) { isLight = value }
}
