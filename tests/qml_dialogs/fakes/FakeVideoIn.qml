import QtQuick 2.15

// The camera object.
CallLog {
    property var captureDevices: ["Camera A", "Camera B"]
    property string currentDevice: "Camera A"
    property string info: "Camera A 320x192"

    function checkDevices() { called("checkDevices", arguments) }
}
