import QtQuick 2.15
import "Style.js" as Style

// The settings: camera and picture size, audio devices and volumes, the
// sending bit rate and automatic answering. Every choice takes effect at
// once; the settings object keeps it.
PopUpBase {
    id: settingsPopUp
    objectName: "popUpSettings"
    height: 500
    width: columns.width + 64
    initialFocus: cameraBox

    readonly property var bitRates: [48, 64, 80, 96, 128, 160, 192, 256, 320, 384, 512, 640, 768, 1024, 1280, 1440]

    function sizeText(size) { return size.width + "x" + size.height }

    // The offered picture sizes with the custom one, smallest first, each
    // once, without empty or zero sizes.
    function resolutions(custom) {
        var texts = ["240x144", "320x192", "480x288", "640x384", custom ? sizeText(custom) : ""]
        var sizes = []
        for (var i = 0; i < texts.length; ++i) {
            var m = /^(\d+)x(\d+)$/.exec(texts[i])
            if (!m || Number(m[1]) * Number(m[2]) === 0 || sizes.some(function(s) { return s.text === texts[i] }))
                continue
            sizes.push({ "text": texts[i], "pixels": Number(m[1]) * Number(m[2]) })
        }
        sizes.sort(function(a, b) { return a.pixels - b.pixels })
        return sizes.map(function(s) { return s.text })
    }

    function restartPreview(width, height, device) {
        MyOstrel.stop_preview_video(false)
        MyOstrel.start_preview_video(width, height, device, false)
    }

    function openLogin() {
        rejected()
        topLevel.loadView("PopUpLogin.qml", { "allowCancel": true })
    }

    MyText {
        id: header
        anchors { top: parent.top; topMargin: 16; horizontalCenter: parent.horizontalCenter }
        text: qsTr("Settings")
        color: Style.titleTextColor
        font.pixelSize: 18
        font.bold: true
    }

    Row {
        id: columns
        objectName: "settingsColumns"
        anchors { top: header.bottom; topMargin: 16; horizontalCenter: parent.horizontalCenter }
        spacing: 32

        Column {
            objectName: "settingsLeftColumn"
            width: 280
            spacing: 12

            FadedSeparator { width: parent.width; text: qsTr("Video") }

            ComboBox {
                id: cameraBox
                objectName: "settingsCamera"
                width: parent.width
                description: qsTr("Camera")
                listEntries: VideoIn.captureDevices
                textHint: listEntries.length > 0 ? qsTr("please select a camera") : qsTr("no camera found")
                value: VideoIn.currentDevice
                KeyNavigation.tab: resolutionBox
                KeyNavigation.backtab: loginLink
                onOpened: VideoIn.checkDevices()
                onSelected: {
                    Settings.videoInDev = entry
                    settingsPopUp.restartPreview(Settings.videoSize.width, Settings.videoSize.height, entry)
                }
            }

            ComboBox {
                id: resolutionBox
                objectName: "settingsResolution"
                width: parent.width
                description: qsTr("Resolution")
                listEntries: settingsPopUp.resolutions(Settings.customVidSize)
                value: settingsPopUp.sizeText(Settings.videoSize)
                KeyNavigation.tab: audioInBox
                KeyNavigation.backtab: cameraBox
                onSelected: {
                    var parts = entry.split("x")
                    Settings.videoSize = Qt.size(Number(parts[0]), Number(parts[1]))
                    settingsPopUp.restartPreview(Number(parts[0]), Number(parts[1]), Settings.videoInDev)
                }
            }

            FadedSeparator { width: parent.width; text: qsTr("General") }

            Slider {
                id: bitRateSlider
                objectName: "settingsBitRate"
                width: parent.width
                maxValue: settingsPopUp.bitRates.length - 1
                value: settingsPopUp.bitRates.indexOf(Settings.bitRate)
                description: qsTr("Bitrate: ") + (value >= 0 ? settingsPopUp.bitRates[value] : Settings.bitRate) + qsTr("kbit/s")
                KeyNavigation.tab: autoAccept
                KeyNavigation.backtab: outVolume
                onSelected: Settings.bitRate = settingsPopUp.bitRates[value]
            }

            CheckBoxLine {
                id: autoAccept
                objectName: "settingsAutoAccept"
                text: qsTr("Automatically accept calls")
                checked: Settings.autoaccept
                KeyNavigation.tab: loginLink.visible ? loginLink : cameraBox
                KeyNavigation.backtab: bitRateSlider
                onToggled: Settings.autoaccept = checked
            }
        }

        Column {
            objectName: "settingsRightColumn"
            width: 280
            spacing: 12

            FadedSeparator { width: parent.width; text: qsTr("Audio") }

            ComboBox {
                id: audioInBox
                objectName: "settingsAudioIn"
                width: parent.width
                description: qsTr("Audio input")
                listEntries: AudioIO.inDevices
                textHint: listEntries.length > 0 ? qsTr("please select an audio input") : qsTr("no audio input found")
                value: AudioIO.currentInDevice
                KeyNavigation.tab: inVolume
                KeyNavigation.backtab: resolutionBox
                onOpened: AudioIO.rescanInDevices()
                onSelected: {
                    Settings.audioInDev = entry
                    AudioIO.currentInDevice = entry
                    if (!AudioIO.isInRunning)
                        AudioIO.startAudioIn()
                }
            }

            Slider {
                id: inVolume
                objectName: "settingsInVolume"
                width: parent.width
                numTics: 0
                description: qsTr("Volume: ") + value + "%"
                progess: AudioIO.inPower
                progessOpacity: AudioIO.inPower > 0.5 ? AudioIO.inPower : 0.5
                KeyNavigation.tab: audioOutBox
                KeyNavigation.backtab: audioInBox
                onPosChanged: AudioIO.inVolume = value / 100
                onSelected: AudioIO.inVolume = value / 100
                Component.onCompleted: value = Math.round(AudioIO.inVolume * 100)
                Connections {
                    target: AudioIO
                    function onNewInVolumeChanged() { inVolume.value = Math.round(AudioIO.inVolume * 100) }
                }
            }

            ComboBox {
                id: audioOutBox
                objectName: "settingsAudioOut"
                width: parent.width
                description: qsTr("Audio output")
                listEntries: AudioIO.outDevices
                textHint: listEntries.length > 0 ? qsTr("please select an audio output") : qsTr("no audio output found")
                value: AudioIO.currentOutDevice
                KeyNavigation.tab: outVolume
                KeyNavigation.backtab: inVolume
                onOpened: AudioIO.rescanOutDevices()
                onSelected: {
                    Settings.audioOutDev = entry
                    AudioIO.currentOutDevice = entry
                    if (!AudioIO.isOutRunning)
                        AudioIO.startAudioOut()
                }
            }

            Slider {
                id: outVolume
                objectName: "settingsOutVolume"
                width: parent.width
                numTics: 0
                description: qsTr("Volume: ") + value + "%"
                progess: AudioIO.outPower
                progessOpacity: AudioIO.outPower > 0.5 ? AudioIO.outPower : 0.5
                KeyNavigation.tab: bitRateSlider
                KeyNavigation.backtab: audioOutBox
                onPosChanged: AudioIO.outVolume = value / 100
                onSelected: AudioIO.outVolume = value / 100
                Component.onCompleted: value = Math.round(AudioIO.outVolume * 100)
                Connections {
                    target: AudioIO
                    function onNewOutVolumeChanged() { outVolume.value = Math.round(AudioIO.outVolume * 100) }
                }
            }
        }
    }

    RoundedButton {
        id: closeButton
        objectName: "settingsClose"
        anchors { bottom: parent.bottom; bottomMargin: 40; horizontalCenter: parent.horizontalCenter }
        text: qsTr("Close")
        onClicked: settingsPopUp.rejected()
    }

    MyText {
        id: loginLink
        objectName: "settingsLoginLink"
        anchors { left: parent.left; bottom: parent.bottom; leftMargin: 16; bottomMargin: 12 }
        visible: !QMLManager.isLight
        activeFocusOnTab: true
        text: qsTr("Click here to change your login data")
        color: Style.ostrelBlue
        font.underline: true
        font.bold: activeFocus
        font.pixelSize: Style.dialogFontSize
        KeyNavigation.tab: cameraBox
        KeyNavigation.backtab: autoAccept
        Keys.onSpacePressed: settingsPopUp.openLogin()
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: settingsPopUp.openLogin()
        }
    }

    MyText {
        objectName: "settingsStatusLink"
        anchors { right: parent.right; bottom: parent.bottom; rightMargin: 16; bottomMargin: 12 }
        text: Settings.showStatus ? qsTr("hide detailed status info") : qsTr("display detailed status info")
        color: Style.ostrelBlue
        font.underline: true
        font.pixelSize: Style.dialogFontSize - 2
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: Settings.showStatus = !Settings.showStatus
        }
    }
}
