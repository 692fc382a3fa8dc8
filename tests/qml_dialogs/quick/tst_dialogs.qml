import QtQuick 2.15
import QtTest 1.15

ViewsCase {
    name: "SettingsAndContactDialogs"

    function test_resolutions_data() {
        return [
            { tag: "no custom size", custom: Qt.size(0, 0), list: ["240x144", "320x192", "480x288", "640x384"] },
            { tag: "800x600 comes last", custom: Qt.size(800, 600), list: ["240x144", "320x192", "480x288", "640x384", "800x600"] },
            { tag: "a small one comes first", custom: Qt.size(160, 96), list: ["160x96", "240x144", "320x192", "480x288", "640x384"] },
            { tag: "a listed one once", custom: Qt.size(480, 288), list: ["240x144", "320x192", "480x288", "640x384"] },
            { tag: "half empty", custom: Qt.size(640, 0), list: ["240x144", "320x192", "480x288", "640x384"] },
        ]
    }

    function test_resolutions(data) {
        Settings.customVidSize = data.custom
        var settings = open("PopUpSettings.qml", {})
        compare(named(settings, "settingsResolution").listEntries, data.list)
        compare(named(settings, "settingsResolution").value, "320x192")
    }

    function test_choosing_a_resolution_restarts_the_preview() {
        Settings.videoInDev = "Camera B"
        var settings = open("PopUpSettings.qml", {})
        var box = named(settings, "settingsResolution")
        clickItem(named(settings, "settingsResolutionBox"))
        verify(box.isOpen)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        verify(!box.isOpen)
        compare(Settings.videoSize.width, 480)
        compare(Settings.videoSize.height, 288)
        compare(MyOstrel.calls, ["stop_preview_video(false)", "start_preview_video(480, 288, Camera B, false)"])
    }

    function test_choosing_a_camera() {
        var settings = open("PopUpSettings.qml", {})
        var camera = named(settings, "settingsCamera")
        verify(camera.activeFocus, "the camera chooser starts with the focus")
        keyClick(Qt.Key_Down)
        verify(camera.isOpen)
        compare(VideoIn.calls, ["checkDevices()"])
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Space)
        compare(Settings.videoInDev, "Camera B")
        compare(MyOstrel.calls, ["stop_preview_video(false)", "start_preview_video(320, 192, Camera B, false)"])
        // Escape on a closed box goes on to the dialog, which closes.
        keyClick(Qt.Key_Escape)
        waitClosed(settings)
    }

    function test_audio_devices_data() {
        return [
            { tag: "input, running", box: "settingsAudioIn", running: true, entry: "Microphone B", setting: "audioInDev",
              current: "currentInDevice", rescan: "rescanInDevices()", start: "" },
            { tag: "output, stopped", box: "settingsAudioOut", running: false, entry: "Speaker A", setting: "audioOutDev",
              current: "currentOutDevice", rescan: "rescanOutDevices()", start: "startAudioOut()" },
        ]
    }

    function test_audio_devices(data) {
        var settings = open("PopUpSettings.qml", {})
        var box = named(settings, data.box)
        clickItem(named(settings, data.box + "Box"))
        compare(AudioIO.calls, [data.rescan])
        box.select(box.listEntries.indexOf(data.entry))
        compare(Settings[data.setting], data.entry)
        compare(AudioIO[data.current], data.entry)
        compare(AudioIO.calls, data.start !== "" ? [data.rescan, data.start] : [data.rescan])
    }

    function test_volume_follows_the_device_and_the_slider() {
        var settings = open("PopUpSettings.qml", {})
        var slider = named(settings, "settingsInVolume")
        compare(slider.value, 50)
        compare(slider.description, "Volume: 50%")
        slider.forceActiveFocus()
        keyClick(Qt.Key_Right)
        compare(AudioIO.inVolume, 0.51)
        AudioIO.inVolume = 0.25
        AudioIO.newInVolumeChanged(0.25)
        compare(slider.value, 25)
        // A click on the rail jumps there.
        var rail = named(settings, "settingsOutVolumeRail")
        mouseClick(rail, rail.width - 1, rail.height / 2)
        compare(AudioIO.outVolume, 1)
    }

    function test_bit_rate_data() {
        return [
            { tag: "listed", bitRate: 256, index: 7, afterRight: 320 },
            { tag: "not listed", bitRate: 300, index: -1, afterRight: 48 },
            { tag: "last", bitRate: 1440, index: 15, afterRight: 1440 },
        ]
    }

    function test_bit_rate(data) {
        Settings.bitRate = data.bitRate
        var settings = open("PopUpSettings.qml", {})
        var slider = named(settings, "settingsBitRate")
        compare(slider.value, data.index)
        compare(slider.description, "Bitrate: " + data.bitRate + "kbit/s")
        slider.forceActiveFocus()
        keyClick(Qt.Key_Right)
        compare(Settings.bitRate, data.afterRight)
    }

    function test_auto_accept_and_status_links() {
        var settings = open("PopUpSettings.qml", {})
        var box = named(settings, "settingsAutoAccept")
        compare(box.checked, false)
        clickItem(box)
        compare(Settings.autoaccept, true)
        box.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(Settings.autoaccept, false)
        var status = named(settings, "settingsStatusLink")
        compare(status.text, "display detailed status info")
        clickItem(status)
        compare(Settings.showStatus, true)
        compare(status.text, "hide detailed status info")
        Settings.showStatus = false
    }

    function test_tab_order_wraps_through_the_login_link() {
        var settings = open("PopUpSettings.qml", {})
        var order = ["settingsResolution", "settingsAudioIn", "settingsInVolume", "settingsAudioOut", "settingsOutVolume",
                     "settingsBitRate", "settingsAutoAccept", "settingsLoginLink", "settingsCamera"]
        for (var i = 0; i < order.length; ++i) {
            keyClick(Qt.Key_Tab)
            verify(named(settings, order[i]).activeFocus, "Tab " + (i + 1) + " reaches " + order[i])
        }
    }

    function test_the_login_link_data() {
        return [ { tag: "click", key: 0 }, { tag: "Space", key: Qt.Key_Space } ]
    }

    function test_the_login_link(data) {
        var settings = open("PopUpSettings.qml", {})
        var link = named(settings, "settingsLoginLink")
        if (data.key) {
            link.forceActiveFocus()
            keyClick(data.key)
        } else {
            clickItem(link)
        }
        waitClosed(settings)
        tryVerify(function() { return findNamed(root, "popUpLogin") !== null })
        compare(findNamed(root, "popUpLogin").allowCancel, true)
    }

    function test_light_mode_hides_the_login_link() {
        Fakes.qmlManager.isLight = true
        var settings = open("PopUpSettings.qml", {})
        compare(named(settings, "settingsLoginLink").visible, false)
    }

    function test_a_contact_request_shows_its_text_as_it_is() {
        var request = open("PopUpBuddyAdd.qml", { "buddy_email": "bert@example.org", "buddy_name": "<b>Bert</b>",
                                                  "buddy_company": "A & B", "buddy_country": "DE" })
        compare(named(request, "popUpCaption").text, "Accept this contact list request?")
        var body = named(request, "popUpBody")
        compare(body.textFormat, Text.PlainText)
        compare(body.text, "Email:\tbert@example.org\nName:\t<b>Bert</b>\nCompany:\tA & B\nCountry:\tDE")
    }

    function test_a_failed_answer_keeps_the_request_data() {
        return [ { tag: "accept", button: "popUpButton1" }, { tag: "reject", button: "popUpButton2" } ]
    }

    // Nothing listens on port 1 of the loopback: the request fails at once.
    function test_a_failed_answer_keeps_the_request(data) {
        Settings.databaseURL = "http://127.0.0.1:1/korvalin/"
        var request = open("PopUpBuddyAdd.qml", { "buddy_email": "bert@example.org", "buddy_name": "Bert" })
        clickItem(named(request, data.button))
        tryVerify(function() { return findNamed(root, "popUp") !== null }, 10000, "the error is shown")
        tryVerify(function() { return request.visible && request.opacity === 1 && !request.requestPending }, 5000,
                  "the request dialog is back")
        compare(MyOstrel.count("slot_sendRefresh"), 0)
        request.destroy()
    }
}
