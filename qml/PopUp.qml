import QtQuick 2.15
import QtQuick.Controls 2.15

// A message with a caption and a body, optionally a link to another view;
// with "doQuit" its closing ends the client (restarting it with "restartOnQuit").
PopUpFrame {
    id: popUp
    objectName: "popUp"
    property string caption: "Korvalin"
    property string body: ""
    property string url: ""
    property string linkText: ""
    property string linkedView: ""
    property bool doQuit: false
    property bool restartOnQuit: false
    property int bodyFormat: 0
    property string buttonText1: qsTr("OK")
    property string buttonText2: qsTr("Cancel")
    property bool allowCancel: false
    property var callbackObject: null

    title: caption

    Column {
        spacing: 12
        width: parent.width
        Text {
            objectName: "popUpBody"
            width: parent.width
            wrapMode: Text.WordWrap
            // The body is plain text unless the sender asked for rich text.
            textFormat: popUp.bodyFormat === 1 ? Text.RichText : Text.PlainText
            text: popUp.body
            onLinkActivated: Qt.openUrlExternally(link)
        }
        Text {
            visible: popUp.linkText !== ""
            color: "#2f8ce8"
            font.underline: true
            text: popUp.linkText
            textFormat: Text.PlainText
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    popUp.doQuit = false
                    QMLManager.showView(popUp.linkedView)
                    popUp.close()
                }
            }
        }
        Row {
            spacing: 8
            Button {
                objectName: "popUpOk"
                text: popUp.buttonText1
                onClicked: {
                    if (popUp.callbackObject)
                        popUp.callbackObject.popUpAccepted()
                    popUp.close()
                }
            }
            Button {
                visible: popUp.allowCancel
                text: popUp.buttonText2
                onClicked: {
                    if (popUp.callbackObject)
                        popUp.callbackObject.popUpRejected()
                    popUp.doQuit = false
                    popUp.close()
                }
            }
        }
    }

    onClosed: {
        if (doQuit) {
            if (restartOnQuit)
                QMLManager.restartApplication()
            else
                Qt.quit()
        }
    }
}
