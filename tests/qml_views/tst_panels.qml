import QtQuick 2.2
import QtTest 1.1
import QtQuick.XmlListModel 2.0
import "../../qml"

// The side panels: where a panel goes for its button and its rows, a
// panel's field keeping the keyboard while its rows change, and the dial
// pad's keys, address field and SIP call.
Item {
    id: root
    width: 400
    height: 600

    Item { id: button; x: 0; y: 100; width: 100; height: 60 }

    Component {
        id: panelComponent
        FoldableList {
            refButton: button
            delegate: Rectangle { width: 100; height: 41 }
        }
    }

    // Rows as the directory's lists come: a model that is reset, not edited.
    XmlListModel {
        id: rowsA
        xml: "<r><u><n>a</n></u><u><n>b</n></u></r>"
        query: "/r/u"
        XmlRole { name: "n"; query: "n/string()" }
    }
    XmlListModel {
        id: rowsB
        xml: "<r><u><n>c</n></u></r>"
        query: "/r/u"
        XmlRole { name: "n"; query: "n/string()" }
    }
    Component {
        id: fieldComponent
        Rectangle {
            width: 100; height: 40
            onActiveFocusChanged: if (activeFocus) field.forceActiveFocus()
            TextInput { id: field; objectName: "panelField"; anchors.fill: parent }
        }
    }
    Component {
        id: fieldPanelComponent
        FoldableList {
            property bool inFooter: false
            refButton: button
            header: inFooter ? null : fieldComponent
            footer: inFooter ? fieldComponent : null
            delegate: Rectangle { width: 100; height: 41 }
        }
    }

    Component {
        id: dialPadComponent
        DialPad { refButton: button; maxTopPos: 0 }
    }

    Component {
        id: appListComponent
        AppShareList { refButton: button; maxTopPos: 0 }
    }
    SignalSpy { id: closeSpy; signalName: "closeRequested" }

    TestCase {
        name: "Panels"
        when: windowShown

        // Area height, button level, rows, highest position -> position and
        // list height.
        function test_placement_data() {
            return [
                { tag: "fits below the button", area: 600, refY: 100, rows: 5, maxTop: 0, y: 100, list: 205 },
                { tag: "moves up for its rows", area: 600, refY: 400, rows: 10, maxTop: 0, y: 158, list: 410 },
                { tag: "not above maxTopPos", area: 600, refY: 400, rows: 10, maxTop: 300, y: 300, list: 268 },
                { tag: "no rows", area: 600, refY: 250, rows: 0, maxTop: 0, y: 250, list: 0 },
                { tag: "more rows than room", area: 300, refY: 50, rows: 20, maxTop: 10, y: 10, list: 258 }
            ]
        }
        function test_placement(d) {
            button.y = d.refY
            var panel = createTemporaryObject(panelComponent, root,
                                              { "areaHeight": d.area, "maxTopPos": d.maxTop, "model": d.rows })
            verify(panel !== null)
            panel.show = true
            tryCompare(panel, "y", d.y)
            compare(panel.listHeight, d.list)
            tryCompare(panel, "height", 32 + d.list)
            panel.show = false
            tryCompare(panel, "height", 0)
        }

        function findNamed(item, name) {
            if (item.objectName === name)
                return item
            for (var i = 0; i < item.children.length; ++i) {
                var f = findNamed(item.children[i], name)
                if (f)
                    return f
            }
            return null
        }

        // The contacts turn into a search's rows (a new model) or come again
        // (the same model reset) while the user types into the panel's
        // search field, or the chat's messages while the user writes one:
        // the keys after that still go to the field.
        function test_aFieldKeepsTheKeysWhileTheRowsChange_data() {
            return [
                { tag: "header, a new model", footer: false, newModel: true },
                { tag: "header, the rows again", footer: false, newModel: false },
                { tag: "footer, a new model", footer: true, newModel: true },
                { tag: "footer, the rows again", footer: true, newModel: false }
            ]
        }
        function test_aFieldKeepsTheKeysWhileTheRowsChange(d) {
            rowsA.xml = "<r><u><n>a</n></u><u><n>b</n></u></r>"
            tryCompare(rowsA, "count", 2)
            tryCompare(rowsB, "count", 1)
            button.y = 100
            var panel = createTemporaryObject(fieldPanelComponent, root,
                                              { "areaHeight": 600, "inFooter": d.footer, "model": rowsA })
            panel.show = true
            var field = null
            tryVerify(function () {
                field = findNamed(panel, "panelField")
                return field !== null && field.activeFocus
            })
            keyClick(Qt.Key_C)
            if (d.newModel) {
                panel.model = rowsB
                tryCompare(panel, "count", 1)
            } else {
                rowsA.xml = "<r><u><n>a</n></u><u><n>b</n></u><u><n>d</n></u></r>"
                tryCompare(panel, "count", 3)
            }
            keyClick(Qt.Key_A)
            compare(field.text, "ca")
            verify(field.activeFocus, "the field has the keyboard")
        }

        // The share list's last row, in a call only, opens the file dialog
        // for a video file and closes the panel.
        function test_playVideoFileRow() {
            MyOstrel.inCall = false
            button.y = 100
            var panel = createTemporaryObject(appListComponent, root, { "areaHeight": 600 })
            panel.show = true
            closeSpy.target = panel
            closeSpy.clear()
            tryVerify(function () { return panel.footerItemInstance !== null })
            var row = panel.footerItemInstance
            compare(row.objectName, "playVideoFileRow")
            tryCompare(row, "height", 0)
            MyOstrel.inCall = true
            tryCompare(row, "height", 41)
            compare(findNamed(row, "playVideoFileText").text, "Play a video file...")
            tryVerify(function () { return panel.listHeight >= 41 && panel.height === 32 + panel.listHeight })
            waitForRendering(panel)
            mouseClick(row)
            compare(closeSpy.count, 1)
            var dialog = findNamed(panel, "videoFileDialog").item
            verify(dialog !== null, "the file dialog is made")
            tryCompare(dialog, "visible", true)
            // The dialog makes its folder model asynchronously and without a
            // parent; closed and destroyed before that is done, the model
            // outlives the engine and every object it holds leaks.
            var hasModel = function (item) {
                if (item.model !== undefined && item.model !== null && String(item.model).indexOf("FolderListModel") >= 0)
                    return true
                for (var i = 0; i < item.children.length; ++i)
                    if (hasModel(item.children[i]))
                        return true
                return false
            }
            tryVerify(function () { return hasModel(dialog.contentItem) }, 10000, "the folder model is made")
            compare(dialog.nameFilters.length, 1)
            verify(dialog.nameFilters[0].indexOf("*.mp4") >= 0)
            dialog.close()
            MyOstrel.inCall = false
        }

        function key(pad, code) {
            var found = null
            var walk = function (item) {
                if (found)
                    return
                if (item.objectName === "dialKey_" + code)
                    found = item
                for (var i = 0; i < item.children.length; ++i)
                    walk(item.children[i])
            }
            walk(pad)
            return found
        }

        function openPad() {
            MyOstrel.isSip = false
            MyOstrel.takeCalls()
            button.y = 100
            var pad = createTemporaryObject(dialPadComponent, root, { "areaHeight": 600 })
            pad.show = true
            tryVerify(function () { return key(pad, 11) !== null && key(pad, 11).width > 0 })
            tryVerify(function () { return pad.listHeight > 200 && pad.height === 32 + pad.listHeight })
            waitForRendering(pad)
            return pad
        }

        function test_keys_data() {
            return [
                { tag: "hash writes the at sign", code: 11, chr: "@" },
                { tag: "star writes a dot", code: 10, chr: "." },
                { tag: "zero", code: 0, chr: "0" },
                { tag: "seven", code: 7, chr: "7" }
            ]
        }
        function test_keys(d) {
            var pad = openPad()
            pad.address = "x"
            mouseClick(key(pad, d.code))
            compare(MyOstrel.takeCalls(), [["slot_sendDtmf", d.code]])
            compare(pad.address, "x" + d.chr)
        }

        // Between and beside the keys lies the panel's own background.
        function test_keysLieOnThePanel() {
            var pad = openPad()
            var image = grabImage(pad)
            var one = key(pad, 1), four = key(pad, 4)
            var points = [one.mapToItem(pad, one.width + 6, one.height / 2),
                          one.mapToItem(pad, one.width / 2, one.height + 6),
                          four.mapToItem(pad, -8, four.height / 2)]
            for (var i = 0; i < points.length; ++i)
                compare(String(image.pixel(Math.round(points[i].x), Math.round(points[i].y))), "#eeeeee",
                        "point " + i)
        }

        function test_sipCallKeys() {
            var pad = openPad()
            verify(!key(pad, 16).visible, "cursor keys only in a SIP call")
            MyOstrel.isSip = true
            tryVerify(function () { return key(pad, 16).visible && key(pad, 21).y > key(pad, 11).y })
            tryVerify(function () { return pad.height === 32 + pad.listHeight && pad.listHeight >= 300 })
            waitForRendering(pad)
            pad.address = ""
            mouseClick(key(pad, 18))
            mouseClick(key(pad, 5))
            compare(MyOstrel.takeCalls(), [["slot_sendDtmf", 18], ["slot_sendDtmf", 5]])
            compare(pad.address, "", "keys write nothing during a SIP call")
            MyOstrel.isSip = false
        }

        function test_startSipCall_data() {
            return [
                { tag: "digits", text: "4711", uri: "sip:4711" },
                { tag: "name and digits", text: "Bob/4711", uri: "Bob/sip:4711" },
                { tag: "full address", text: "sip:bob@pbx", uri: "sip:bob@pbx" }
            ]
        }
        function test_startSipCall(d) {
            var pad = openPad()
            var input = null
            var walk = function (item) {
                if (item.objectName === "sipInput")
                    input = item
                for (var i = 0; i < item.children.length && !input; ++i)
                    walk(item.children[i])
            }
            walk(pad)
            verify(input !== null)
            input.forceActiveFocus()
            input.text = d.text
            keyClick(Qt.Key_Return)
            compare(MyOstrel.takeCalls(), [["create_call", d.uri, false]])
        }
    }
}
