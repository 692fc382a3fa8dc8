import QtQuick 2.15

// The audio object: device lists, volumes and levels.
CallLog {
    property var inDevices: ["Microphone A", "Microphone B"]
    property var outDevices: ["Speaker A"]
    property string currentInDevice: "Microphone A"
    property string currentOutDevice: "Speaker A"
    property real inVolume: 0.5
    property real outVolume: 0.75
    property real inPower: 0.2
    property real outPower: 0.7
    property bool isInRunning: true
    property bool isOutRunning: false
    signal newInVolumeChanged(real v)
    signal newOutVolumeChanged(real v)

    function rescanInDevices() { called("rescanInDevices", arguments) }
    function rescanOutDevices() { called("rescanOutDevices", arguments) }
    function startAudioIn() { called("startAudioIn", arguments); return true }
    function startAudioOut() { called("startAudioOut", arguments); return true }
    function stopAudioIn() { called("stopAudioIn", arguments); return true }
    function stopAudioOut() { called("stopAudioOut", arguments); return true }
}
