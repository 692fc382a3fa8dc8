import QtQuick 2.15
import "Style.js" as Style

// A rounded one-line input with a grey hint while it is empty and an "x"
// that clears it. Return emits accepted (and goes no further); Escape emits
// canceled, clears the text with clearOnCancel, and travels on to the
// dialog, which may close.
FocusScope {
    id: root
    property alias input: textInput
    property alias text: textInput.text
    property alias echoMode: textInput.echoMode
    property alias passwordCharacter: textInput.passwordCharacter
    property alias inputMethodHints: textInput.inputMethodHints
    property alias validator: textInput.validator
    property string textHint: ""
    property bool clearOnCancel: false
    signal keyPressed(var event)
    signal clear()
    signal accepted()
    signal canceled()

    implicitWidth: 200
    implicitHeight: 28

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: height / 2
        color: "white"
        border.width: 1
        border.color: root.activeFocus ? Style.ostrelBlue : Style.lightBorderColor
    }

    TextInput {
        id: textInput
        objectName: root.objectName !== "" ? root.objectName + "Text" : ""
        anchors { left: parent.left; right: clearIcon.left; verticalCenter: parent.verticalCenter
                  leftMargin: root.height / 2; rightMargin: 4 }
        focus: true
        clip: true
        selectByMouse: true
        color: Style.titleTextColor
        font.pixelSize: Style.dialogFontSize
        passwordCharacter: "\u2022"

        Keys.onPressed: root.keyPressed(event)
        Keys.onReturnPressed: { root.accepted(); event.accepted = true }
        Keys.onEnterPressed: { root.accepted(); event.accepted = true }
        Keys.onEscapePressed: {
            root.canceled()
            if (root.clearOnCancel)
                root.clearText()
            event.accepted = false
        }
    }

    MyText {
        anchors.fill: textInput
        verticalAlignment: Text.AlignVCenter
        visible: textInput.text === "" && !textInput.inputMethodComposing
        text: root.textHint
        color: Style.infoTextColor
        font.pixelSize: Style.dialogFontSize
        elide: Text.ElideRight
    }

    MyImage {
        id: clearIcon
        anchors { right: parent.right; rightMargin: root.height / 4; verticalCenter: parent.verticalCenter }
        width: textInput.text !== "" ? root.height / 2 : 0
        height: root.height / 2
        visible: width > 0
        source: "svg/clear.svg"
        MouseArea {
            anchors.fill: parent
            anchors.margins: -4
            cursorShape: Qt.PointingHandCursor
            onClicked: root.clearText()
        }
    }

    function clearText() {
        textInput.text = ""
        clear()
    }
}
