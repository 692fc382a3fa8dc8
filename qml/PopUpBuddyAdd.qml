import QtQuick 2.15

// A contact request: accepting adds the requester to the own contact list
// at the directory, rejecting removes the request. The dialog stays (out of
// sight) until the directory has answered; then the controller tells the
// requester and the dialog goes. When the directory cannot be reached the
// user is told and the dialog comes back, so the answer is not lost.
PopUp {
    id: buddyAdd
    objectName: "popUpBuddyAdd"
    property string buddy_email: ""
    property string buddy_name: ""
    property string buddy_company: ""
    property string buddy_country: ""
    property bool requestPending: false
    shouldClose: false

    caption: qsTr("Accept this contact list request?")
    body: qsTr("Email:") + "\t" + buddy_email + "\n" + qsTr("Name:") + "\t" + buddy_name + "\n"
          + qsTr("Company:") + "\t" + buddy_company + "\n" + qsTr("Country:") + "\t" + buddy_country
    bodyFormat: Text.PlainText
    buttonText1: qsTr("Accept")
    buttonText2: qsTr("Reject")

    onAccepted: answer("buddylist_save.php")
    onRejected: answer("buddylist_delete.php")

    function answer(script) {
        if (requestPending)
            return
        requestPending = true
        var request = new XMLHttpRequest()
        request.onreadystatechange = function() {
            if (request.readyState !== XMLHttpRequest.DONE)
                return
            requestPending = false
            if (request.status < 200 || request.status >= 300) {
                console.log("contact request answer failed: " + request.status + " " + request.statusText)
                // The request comes back first, so that the message opens
                // above it with the keyboard; closing the message hands the
                // keyboard back to the request.
                buddyAdd.reopen()
                topLevel.loadView("PopUp.qml", {
                    "caption": qsTr("Contact request"),
                    "body": qsTr("The answer could not be sent to the database. Please try again."),
                    "bodyFormat": Text.PlainText })
                return
            }
            MyOstrel.slot_sendRefresh(buddy_name + "/" + buddy_email, true)
            buddyAdd.destroy()
        }
        request.open("GET", Settings.databaseURL + script + "?teilnehmer_mail=" + encodeURIComponent(Settings.user_mail)
                     + "&buddy_mail=" + encodeURIComponent(buddy_email))
        request.send()
    }
}
