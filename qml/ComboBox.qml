import QtQuick 2.15
import "Style.js" as Style

// A label above a drop-down box. A click opens the list; Up and Down open
// it and move the selection; Return, Enter or Space take the marked entry;
// Escape closes it (a closed box lets Escape go on to the dialog). The list
// closes when the box loses the keyboard focus.
FocusScope {
    id: combo
    property var listEntries: []
    property string description: ""
    property string textHint: ""
    property string value: ""
    property int selectedIndex: -1
    readonly property bool isOpen: dropDown.visible
    signal selected(string entry)
    signal opened()
    signal closed()

    implicitWidth: 300
    implicitHeight: label.implicitHeight + 4 + box.height
    z: isOpen ? 100 : 0
    activeFocusOnTab: true

    function count() { return listEntries ? listEntries.length : 0 }

    function open() {
        if (dropDown.visible)
            return
        var i = -1
        for (var k = 0; k < count(); ++k)
            if (String(listEntries[k]) === value)
                i = k
        selectedIndex = i
        dropDown.visible = true
        opened()
    }

    function close() {
        if (!dropDown.visible)
            return
        dropDown.visible = false
        closed()
    }

    function select(index) {
        if (index < 0 || index >= count())
            return
        selectedIndex = index
        value = String(listEntries[index])
        close()
        selected(value)
    }

    function step(delta) {
        if (count() === 0)
            return
        if (!dropDown.visible) {
            open()
            if (selectedIndex >= 0)
                return
        }
        selectedIndex = Math.max(0, Math.min(count() - 1, selectedIndex + delta))
    }

    onActiveFocusChanged: if (!activeFocus) close()

    Keys.onUpPressed: step(-1)
    Keys.onDownPressed: step(1)
    Keys.onReturnPressed: { if (isOpen) select(selectedIndex); else event.accepted = false }
    Keys.onEnterPressed: { if (isOpen) select(selectedIndex); else event.accepted = false }
    Keys.onSpacePressed: { if (isOpen) select(selectedIndex); else open() }
    Keys.onEscapePressed: { if (isOpen) close(); else event.accepted = false }

    MyText {
        id: label
        text: combo.description
        color: Style.titleTextColor
        font.pixelSize: Style.dialogFontSize
    }

    Rectangle {
        id: box
        objectName: combo.objectName !== "" ? combo.objectName + "Box" : ""
        anchors { top: label.bottom; topMargin: 4; left: parent.left; right: parent.right }
        height: 28
        radius: 4
        color: "white"
        border.width: 1
        border.color: combo.activeFocus ? Style.ostrelBlue : Style.lightBorderColor

        MyText {
            anchors { left: parent.left; right: arrow.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
            elide: Text.ElideRight
            text: combo.value !== "" ? combo.value : combo.textHint
            color: combo.value !== "" ? Style.titleTextColor : Style.infoTextColor
            font.pixelSize: Style.dialogFontSize
        }
        MyImage {
            id: arrow
            anchors { right: parent.right; rightMargin: 6; verticalCenter: parent.verticalCenter }
            width: 16; height: 16
            source: "svg/arrow_down.svg"
            rotation: combo.isOpen ? 180 : 0
        }
        MouseArea {
            anchors.fill: parent
            anchors.margins: HITBOX_WORKAROUND ? -5 : 0
            onClicked: {
                combo.forceActiveFocus()
                if (combo.isOpen)
                    combo.close()
                else
                    combo.open()
            }
        }
    }

    Rectangle {
        id: dropDown
        objectName: combo.objectName !== "" ? combo.objectName + "List" : ""
        visible: false
        anchors { top: box.bottom; left: box.left; right: box.right }
        height: Math.min(entries.contentHeight, 6 * 24) + 2
        color: "white"
        border.width: 1
        border.color: Style.lightBorderColor

        ListView {
            id: entries
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            model: combo.listEntries
            currentIndex: combo.selectedIndex
            boundsBehavior: Flickable.StopAtBounds
            delegate: Rectangle {
                width: ListView.view.width
                height: 24
                color: index === combo.selectedIndex ? Style.listHighlightColor : "white"
                MyText {
                    anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
                    text: String(modelData)
                    color: Style.titleTextColor
                    font.pixelSize: Style.dialogFontSize
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: combo.select(index)
                }
            }
        }
    }
}
