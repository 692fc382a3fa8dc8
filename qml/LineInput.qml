import QtQuick 2.15
import "Style.js" as Style

// A labelled input line of the dialogs: the label 120 wide, the rounded
// input beside it. Return emits triggered, Escape canceled (and goes on to
// the dialog).
FocusScope {
    id: line
    property string description: ""
    property alias text: field.text
    property alias defaultText: field.textHint
    property alias echoMode: field.echoMode
    property alias passwordCharacter: field.passwordCharacter
    property alias inputMethodHints: field.inputMethodHints
    property alias input: field.input
    signal triggered()
    signal canceled()

    implicitWidth: 420
    implicitHeight: 32

    MyText {
        id: label
        width: 120
        anchors.verticalCenter: parent.verticalCenter
        text: line.description
        color: Style.titleTextColor
        font.pixelSize: Style.dialogFontSize
        elide: Text.ElideRight
    }

    RoundedTextInput {
        id: field
        objectName: line.objectName !== "" ? line.objectName + "Input" : ""
        anchors { left: label.right; right: parent.right; verticalCenter: parent.verticalCenter }
        height: 28
        focus: true
        onAccepted: line.triggered()
        onCanceled: line.canceled()
    }
}
