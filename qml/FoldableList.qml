import QtQuick 2.15
import "Style.js" as Style

// A side panel: a titled header above a list, level with the button it
// belongs to. It grows downwards as far as the panel area allows and moves
// up (never above maxTopPos) when its rows need more room.
Item {
    id: panel

    property bool show: false
    property string title: ""
    property Component titleContent: null
    property alias spacing: list.spacing
    property string align: "left"
    property int sideMargin: 10
    property int bottomMargin: 0
    property real maxTopPos: 0
    property Item refButton: null
    property var showEventScript: null
    property int caretOffs: 30
    property real areaHeight: parent ? parent.height : 0

    property alias delegate: list.delegate
    property alias header: list.header
    property alias footer: list.footer
    property alias model: list.model
    property alias count: list.count
    property alias list: list
    property alias headerItemInstance: list.headerItem
    property alias footerItemInstance: list.footerItem

    readonly property int headerHeight: 32
    // The list's height as the last placement computed it.
    property real listHeight: 0

    width: parent ? parent.width : 0
    height: show ? headerHeight + listHeight : 0
    visible: height > 0
    z: show ? 1 : 0

    // Where the panel goes for the panel area's height and the list's rows.
    function resize() {
        var refY = refButton ? refButton.y : 0
        var preferred = list.contentHeight
        var growTop = areaHeight - (refY + headerHeight) - preferred
        y = Math.max(maxTopPos, refY + Math.min(growTop, 0))
        listHeight = Math.max(0, Math.min(areaHeight - (y + headerHeight), preferred))
    }

    onYChanged: resize()
    onShowChanged: {
        resize()
        if (show)
            opened()
        else
            closedTimer.restart()
    }
    onAreaHeightChanged: resize()
    onRefButtonChanged: resize()
    Connections {
        target: panel.refButton
        ignoreUnknownSignals: true
        function onYChanged() { panel.resize() }
    }

    // The keyboard to the header's field, else the footer's, else the list.
    function giveKeys() {
        if (list.headerItem)
            list.headerItem.forceActiveFocus()
        else if (list.footerItem)
            list.footerItem.forceActiveFocus()
        else
            list.forceActiveFocus()
    }

    function opened() {
        closedTimer.stop()
        if (list.headerItem)
            list.headerItem.visible = true
        if (list.footerItem)
            list.footerItem.visible = true
        if (!TouchUi)
            giveKeys()
        if (typeof showEventScript === "function")
            showEventScript()
    }

    // After the closing animation: no focus, no input method, no header or
    // footer to tab into.
    Timer {
        id: closedTimer
        interval: 150
        onTriggered: {
            if (panel.show)
                return
            list.focus = false
            panel.focus = false
            Qt.inputMethod.hide()
            if (list.headerItem)
                list.headerItem.visible = false
            if (list.footerItem)
                list.footerItem.visible = false
        }
    }

    Behavior on height { NumberAnimation { duration: 150 } }

    // Points at the button.
    Rectangle {
        visible: panel.show && panel.refButton !== null
        width: 12; height: 12
        rotation: 45
        color: Style.listBGColor
        x: -6
        y: (panel.refButton ? panel.refButton.y - panel.y : 0) + panel.caretOffs - 6
        z: -1
    }

    Item {
        anchors.fill: parent
        clip: true

        Rectangle {
            id: headerRow
            objectName: "panelHeader"
            width: parent.width
            height: panel.headerHeight
            color: Style.listBGColor
            Text {
                anchors { left: parent.left; leftMargin: panel.sideMargin; verticalCenter: parent.verticalCenter }
                font.pixelSize: 12
                font.bold: true
                color: Style.titleTextColor
                textFormat: Text.PlainText
                text: panel.title
            }
            MouseArea {
                anchors.fill: parent
                onClicked: list.positionViewAtBeginning()
            }
            Loader {
                anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
                sourceComponent: panel.titleContent
            }
        }

        ListView {
            id: list
            objectName: panel.objectName === "" ? "" : panel.objectName + "_list"
            anchors { top: headerRow.bottom; left: parent.left; right: parent.right }
            height: panel.listHeight
            clip: true
            snapMode: ListView.SnapToItem
            cacheBuffer: 500
            boundsBehavior: Flickable.StopAtBounds
            onContentHeightChanged: panel.resize()
            // No row is ever current. The view makes the first row current
            // whenever it gets a new model (the contacts turning into a
            // search's rows and back) and gives that row the keyboard,
            // which would take the keys from the header's or the footer's
            // field while the user types into it; rows take no keys here.
            currentIndex: -1
            onCurrentIndexChanged: {
                if (currentIndex === -1)
                    return
                const hadKeys = activeFocus
                currentIndex = -1
                if (hadKeys)
                    panel.giveKeys()
            }
        }
    }
}
