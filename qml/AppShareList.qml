import QtQuick 2.15
import QtQuick.Dialogs 1.1
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// The windows the user may share: a click selects one, its icon (or a
// double click) shares it or stops sharing it and closes the panel. In a
// call the last row plays a video file into it instead.
FoldableList {
    id: appList
    title: qsTr("App Share List")
    model: AppListModel
    property string selectedName: ""
    signal closeRequested()

    function toggleShare(name, shared) {
        closeRequested()
        selectedName = ""
        if (shared)
            MyOstrel.slot_unshareApp(name)
        else
            MyOstrel.slot_shareApp(name)
    }

    // Made when a file is to be chosen, not before.
    Loader {
        id: videoFileDialog
        objectName: "videoFileDialog"
        active: false
        sourceComponent: FileDialog {
            title: qsTr("Choose a video file to play")
            nameFilters: [qsTr("Video files") + " (*.mp4)"]
            selectMultiple: false
            onAccepted: MyOstrel.slot_send_video(fileUrl)
        }
        function open() {
            active = true
            item.open()
        }
    }

    footer: FoldableListEntry {
        objectName: "playVideoFileRow"
        width: ListView.view ? ListView.view.width : 0
        h: 41
        show: MyOstrel.inCall
        MouseArea {
            anchors.fill: parent
            onClicked: {
                appList.closeRequested()
                videoFileDialog.open()
            }
        }
        Text {
            anchors { left: parent.left; leftMargin: 40; right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
            elide: Text.ElideRight
            font.pixelSize: 14
            color: Style.titleTextColor
            objectName: "playVideoFileText"
            textFormat: Text.PlainText
            text: qsTr("Play a video file...")
        }
    }

    delegate: FoldableListEntry {
        id: row
        objectName: "shareRow_" + index
        width: ListView.view ? ListView.view.width : 0
        h: 41
        show: true
        isSelected: appList.selectedName === model.name
        readonly property var parts: ViewHelpers.splitShareName(model.name)

        MouseArea {
            anchors.fill: parent
            onClicked: appList.selectedName = row.isSelected ? "" : model.name
            onDoubleClicked: appList.toggleShare(model.name, model.isShared)
        }
        InlineListIcon {
            id: sharedIcon
            anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
            show: model.isShared
            source: "svg/appshare.svg"
        }
        Column {
            anchors { left: sharedIcon.right; leftMargin: 4; right: actionIcon.left; verticalCenter: parent.verticalCenter }
            Text {
                objectName: "shareFirstLine"
                width: parent.width
                elide: Text.ElideRight
                horizontalAlignment: row.parts.second === "" ? Text.AlignHCenter : Text.AlignLeft
                font.pixelSize: 14
                color: Style.titleTextColor
                textFormat: Text.PlainText
                text: row.parts.first
            }
            Text {
                width: parent.width
                visible: row.parts.second !== ""
                elide: Text.ElideRight
                font.pixelSize: 10
                color: Style.lightTextColor
                textFormat: Text.PlainText
                text: row.parts.second
            }
        }
        InlineListIcon {
            id: actionIcon
            anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
            show: row.isSelected
            source: model.isShared ? "svg/trash.svg" : "svg/plus.svg"
            mouse.onClicked: appList.toggleShare(model.name, model.isShared)
        }
    }
}
