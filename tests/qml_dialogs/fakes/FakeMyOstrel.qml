import QtQuick 2.15

// The conference controller: the properties and signals the views bind to
// and every slot they call, each of which only records the call.
CallLog {
    property bool isConnected: true
    property string nameMail: "Ann/ann@example.org"
    property bool isLocked: false
    property int ownAudioState: 0
    property int ownVideoState: 0
    property bool inCall: false
    property bool isSip: false
    property bool isShare: false
    property bool isAppCtrl: false
    property int appSpace: 0
    property bool isRecorded: false
    property string info: ""
    property string qualityInfo: ""
    property string sendVideoInfo: ""
    property string sendAudioInfo: ""
    property bool allowAppShare: true
    property string allowedLightTarget: ""
    property real videoplayDuration: 0
    property real videoplayTime: 0

    signal callCreated(string callee)
    signal callCreationEnded()
    signal callFailed(string participant_name, int reason, string err_text)
    signal invited(string caller)
    signal messagePopup(string text, string caption)
    signal doContactListUpdate()
    signal inCallStateChanged(bool state)
    signal isSipStateChanged(bool state)
    signal isShareStateChanged(bool state)

    function slot_start_call(target) { called("slot_start_call", arguments) }
    function slot_start_sipcall(target) { called("slot_start_sipcall", arguments) }
    function slot_cancel_call(target) { called("slot_cancel_call", arguments) }
    function slot_hangup() { called("slot_hangup", arguments) }
    function slot_lock() { called("slot_lock", arguments) }
    function slot_accept_call(caller) { called("slot_accept_call", arguments) }
    function slot_reject_call(caller) { called("slot_reject_call", arguments) }
    function slot_sendRefresh(target, update) { called("slot_sendRefresh", arguments) }
    function slot_emailInvite(sendEmail) { called("slot_emailInvite", arguments) }
    function slot_kickoff(num) { called("slot_kickoff", arguments) }
    function slot_shareApp(target) { called("slot_shareApp", arguments) }
    function slot_unshareApp(target) { called("slot_unshareApp", arguments) }
    function slot_enableAppCtrl(num) { called("slot_enableAppCtrl", arguments) }
    function slot_disableAppCtrl(num) { called("slot_disableAppCtrl", arguments) }
    function slot_sendAppShareKey(key, text, isUp) { called("slot_sendAppShareKey", arguments) }
    function slot_sendAppShareMouseMoved(b, m, x, y) { called("slot_sendAppShareMouseMoved", arguments) }
    function slot_sendAppShareMousePressed(b, m, x, y) { called("slot_sendAppShareMousePressed", arguments) }
    function slot_sendAppShareMouseReleased(b, m, x, y) { called("slot_sendAppShareMouseReleased", arguments) }
    function slot_sendAppShareMouseWheel(b, m, x, y) { called("slot_sendAppShareMouseWheel", arguments) }
    function slot_sendAudio(status) { called("slot_sendAudio", arguments) }
    function slot_sendVideo(status) { called("slot_sendVideo", arguments) }
    function slot_remoteAudio(num, status) { called("slot_remoteAudio", arguments) }
    function slot_remoteVideo(num, status) { called("slot_remoteVideo", arguments) }
    function slot_record(status) { called("slot_record", arguments) }
    function slot_playRecord() { called("slot_playRecord", arguments) }
    function slot_openRecord() { called("slot_openRecord", arguments) }
    function slot_open_file() { called("slot_open_file", arguments) }
    function slot_send_file(participant, fileUrl) { called("slot_send_file", arguments) }
    function slot_send_video(fileUrl) { called("slot_send_video", arguments) }
    function slot_resume_videoplay() { called("slot_resume_videoplay", arguments) }
    function slot_pause_videoplay() { called("slot_pause_videoplay", arguments) }
    function slot_stop_videoplay() { called("slot_stop_videoplay", arguments) }
    function slot_playSound(wav, beep) { called("slot_playSound", arguments) }
    function slot_sendDtmf(key) { called("slot_sendDtmf", arguments) }
    function slot_sendUpdate(now, doListUpdate) { called("slot_sendUpdate", arguments) }
    function stop_preview_video(second) { called("stop_preview_video", arguments) }
    function start_preview_video(width, height, device, second) { called("start_preview_video", arguments) }
    function send_chat_message(to, text) { called("send_chat_message", arguments) }
    function create_call(to, retry) { called("create_call", arguments) }
    function ostrelViewCreated() { called("ostrelViewCreated", arguments) }
}
