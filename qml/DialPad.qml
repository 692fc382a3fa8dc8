import QtQuick 2.15
import "Style.js" as Style
import "ViewHelpers.js" as ViewHelpers

// The dial pad: a "sip:" address field with a call icon while no SIP call
// runs, the twelve keys, and six more keys during a SIP call. A key sends
// its tone code; outside a SIP call it also writes its character into the
// address field.
FoldableList {
    id: dialPad
    title: qsTr("Dial Pad")
    model: 1
    readonly property bool sipCall: MyOstrel.isSip
    property string address: ""

    function startSipCall(uri) {
        MyOstrel.create_call(ViewHelpers.sipTarget(uri), false)
    }

    function pressKey(entry) {
        MyOstrel.slot_sendDtmf(entry.code)
        if (!sipCall)
            address += entry.chr
    }

    header: Rectangle {
        width: ListView.view ? ListView.view.width : 0
        height: dialPad.sipCall ? 0 : 40
        visible: !dialPad.sipCall
        color: Style.listBGColor
        onActiveFocusChanged: if (activeFocus) sipInput.forceActiveFocus()
        Rectangle {
            anchors { left: parent.left; right: callIcon.left; verticalCenter: parent.verticalCenter; margins: 6 }
            height: 28
            radius: 14
            border.color: Style.lightBorderColor
            TextInput {
                id: sipInput
                objectName: "sipInput"
                anchors { fill: parent; leftMargin: 10; rightMargin: 10 }
                verticalAlignment: TextInput.AlignVCenter
                font.pixelSize: 12
                clip: true
                text: dialPad.address
                onTextChanged: dialPad.address = text
                onAccepted: dialPad.startSipCall(text)
                Text {
                    anchors.fill: parent
                    verticalAlignment: Text.AlignVCenter
                    visible: sipInput.text === ""
                    color: Style.disabledButtonColor
                    font.pixelSize: 12
                    text: "sip:"
                }
            }
        }
        InlineListIcon {
            id: callIcon
            objectName: "sipCallIcon"
            anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
            show: true
            source: "svg/call.svg"
            mouse.onClicked: dialPad.startSipCall(dialPad.address)
        }
    }

    // The keys lie on the panel's own background, as the rows of the other
    // panels do.
    delegate: Rectangle {
        width: ListView.view ? ListView.view.width : 0
        height: keys.height + 24
        color: Style.listBGColor
        Grid {
            id: keys
            anchors.horizontalCenter: parent.horizontalCenter
            y: 12
            columns: 3
            spacing: 12
            Repeater {
                model: ViewHelpers.dialKeys
                DialButton {
                    objectName: "dialKey_" + modelData.code
                    visible: !modelData.sipOnly || dialPad.sipCall
                    label: modelData.label
                    onClicked: dialPad.pressKey(modelData)
                }
            }
        }
    }
}
