import QtQuick 2.15
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// A message with the application icon and a caption, one or two buttons,
// and optionally a link that opens another view, or a URL that a click on
// the text opens. The first button accepts, the second rejects; both close.
// With doQuit the program ends when the message goes away (restarting with
// restartOnQuit). The body is plain text: it carries names and texts of
// peers and services; only a message built of escaped values (the update
// offer) asks for rich text.
PopUpBase {
    id: popUp
    objectName: "popUp"
    property string caption: "Korvalin"
    property string body: "body"
    property int bodyFormat: Text.PlainText
    property string buttonText1: qsTr("Ok")
    property string buttonText2: ""
    property string url: ""
    property string linkText: ""
    property string linkedView: ""
    property var linkedViewParams: ({})
    property bool doQuit: false
    property bool restartOnQuit: false
    // The widest the text may grow before it wraps.
    // The second button was clicked (rejected follows); Escape rejects
    // without it, for dialogs whose second button does more than cancel.
    signal secondButtonClicked()
    property int maxContentWidth: parent ? Math.max(240, parent.width - 80) : 600

    readonly property int contentWidth: Math.min(maxContentWidth,
        Math.max(240, measure.implicitWidth, linkLabel.implicitWidth, header.implicitWidth))

    width: contentWidth + 2 * 20
    height: content.height + 20

    onAccepted: close()

    function openLink() {
        var params = linkedViewParams ? linkedViewParams : {}
        // Following the link is going on, not leaving: the message no longer
        // ends the program.
        doQuit = false
        topLevel.loadView(linkedView, params)
        rejected()
        close()
    }

    function openUrl() {
        visible = false
        ViewHelpers.openLink(url)
        destroyingItself = true
        destroy()
    }

    // What a click on button 1 (accept) or 2 (reject) does.
    function clickButton(number) {
        if (number === 1) {
            accepted()
        } else if (number === 2 && buttonText2 !== "") {
            secondButtonClicked()
            rejected()
        }
    }

    // The body's natural width (its longest line), before any wrapping.
    MyText {
        id: measure
        visible: false
        text: popUp.body
        textFormat: popUp.bodyFormat
        font: bodyText.font
    }

    Column {
        id: content
        x: 20
        y: 10
        width: popUp.contentWidth
        spacing: 14

        Row {
            id: header
            spacing: 10
            MyImage {
                width: 32
                height: 32
                source: "qrc:/icons/icon64.png"
                anchors.verticalCenter: parent.verticalCenter
            }
            MyText {
                objectName: "popUpCaption"
                anchors.verticalCenter: parent.verticalCenter
                text: popUp.caption
                color: Style.titleTextColor
                font.pixelSize: 16
                font.bold: true
            }
        }

        MyText {
            id: bodyText
            objectName: "popUpBody"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: popUp.bodyFormat
            text: popUp.body
            color: Style.titleTextColor
            font.pixelSize: 14
            onLinkActivated: ViewHelpers.openLink(link)
            MouseArea {
                anchors.fill: parent
                enabled: popUp.url !== ""
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: popUp.openUrl()
            }
        }

        MyText {
            id: linkLabel
            objectName: "popUpLink"
            visible: popUp.linkText !== "" && popUp.linkedView !== ""
            text: popUp.linkText
            color: Style.ostrelBlue
            font.underline: true
            font.pixelSize: 14
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: popUp.openLink()
            }
        }

        Row {
            id: buttons
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 20
            RoundedButton {
                id: button1
                objectName: "popUpButton1"
                text: popUp.buttonText1
                onClicked: popUp.clickButton(1)
            }
            RoundedButton {
                id: button2
                objectName: "popUpButton2"
                visible: popUp.buttonText2 !== ""
                text: popUp.buttonText2
                onClicked: popUp.clickButton(2)
            }
        }
    }

    // Only a message that goes away by itself ends the program: one that
    // goes down with the view while the program ends already must not turn
    // that end into a restart.
    Component.onDestruction: {
        if (!doQuit || !destroyingItself)
            return
        if (restartOnQuit)
            QMLManager.restartApplication()
        Qt.quit()
    }
}
