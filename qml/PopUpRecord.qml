import QtQuick 2.15

// The recording has stopped: open its folder or play it.
PopUp {
    objectName: "popUpRecord"
    caption: qsTr("Record finish")
    body: qsTr("Open Recordings Folder or Play recorded File?")
    bodyFormat: Text.PlainText
    buttonText1: qsTr("Open Folder")
    buttonText2: qsTr("Play File")
    onAccepted: MyOstrel.slot_openRecord()
    onSecondButtonClicked: MyOstrel.slot_playRecord()
}
