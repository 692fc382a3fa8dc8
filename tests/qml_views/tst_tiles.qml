import QtQuick 2.2
import QtTest 1.1
import "../../qml"

// The video area and its tiles with real video items (no pictures): which
// tiles take part in the layout, zooming, placeholders, the pop-out window
// and the remote-control area of a share.
Item {
    id: root
    width: 900
    height: 700

    Component {
        id: areaComponent
        VideoArea { width: 800; height: 600 }
    }
    Component {
        id: shareTileComponent
        VideoFrame { role: "APP"; width: 400; height: 300 }
    }
    Component {
        id: ctrlComponent
        AppShareCtrlArea { width: 400; height: 300; pictureWidth: 800; isShareTile: true }
    }

    TestCase {
        name: "Tiles"
        when: windowShown

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            for (var i = 0; i < item.children.length; ++i) {
                var f = find(item.children[i], name)
                if (f)
                    return f
            }
            return null
        }

        function makeArea() {
            var area = createTemporaryObject(areaComponent, root)
            tryCompare(area.vidFrames, "length", 18)
            return area
        }

        function test_onlyTilesWithVideoTakePart() {
            var area = makeArea()
            compare(area.getActiveFrames().length, 0)
            compare(area.vidFrames[0].vidID, 0, "the own camera's tile comes first")
            area.vidFrames[0].item.setHasVideo(true)
            area.vidFrames[3].item.setHasVideo(true)
            tryCompare(area.vidFrames[3], "opacity", 1)
            var active = area.getActiveFrames()
            compare(active.length, 2)
            compare(active[0].vidID, 0)
            compare(active[1].vidID, 3)
            // Two equal tiles in an area more than two thirds as high as wide
            // are stacked.
            compare(area.lastLayout.numCols, 1)
            compare(area.lastLayout.numRows, 2)
            tryVerify(function () { return active[1].y > active[0].y + active[0].height })
            compare(active[0].x, active[1].x)
            verify(!area.vidFrames[1].visible)
        }

        function test_zoom() {
            var area = makeArea()
            var f0 = area.vidFrames[0], f1 = area.vidFrames[1]
            f0.item.setHasVideo(true)
            tryCompare(f0, "opacity", 1)
            f0.toggleZoom()
            compare(f0.dispSizeBias, 1.0, "a lone tile does not zoom")
            f1.item.setHasVideo(true)
            tryCompare(f1, "opacity", 1)
            f0.toggleZoom()
            compare(f0.dispSizeBias, 2.0)
            compare(f0.flashImage, "svg/zoom_in.svg")
            tryVerify(function () { return f0.height > f1.height * 1.5 })
            f0.toggleZoom()
            compare(f0.dispSizeBias, 1.0)
            compare(f0.flashImage, "svg/zoom_out.svg")
            // Losing the picture resets the zoom.
            f0.toggleZoom()
            f0.item.setHasVideo(false)
            compare(f0.dispSizeBias, 1.0)
        }

        function test_placeholderHasNoFlashesAndNoBar() {
            var area = makeArea()
            var f = area.vidFrames[2]
            f.item.setName(" /")
            f.item.setHasVideo(true)
            tryCompare(f, "opacity", 1)
            compare(f.flashImage, "")
            compare(find(f, "tileName").text, " ")
            var bar = find(f, "buttonBar")
            verify(!bar.enabledBar)
            var g = area.vidFrames[4]
            g.item.setName("Ann/ann@example.org")
            g.item.setHasVideo(true)
            compare(g.flashImage, "svg/camera.svg")
            compare(find(g, "tileName").text, "Ann")
            verify(find(g, "buttonBar").enabledBar)
        }

        // The share tile's bar is the player's: a received share shows no
        // bar, the own played file stop, pause and the time line.
        function test_playerControlsOnlyForTheOwnFile() {
            MyOstrel.videoplayDuration = 0
            var tile = createTemporaryObject(shareTileComponent, root)
            tile.item.setName("Ann/ann@example.org")
            tile.item.setHasVideo(true)
            tryCompare(tile, "opacity", 1)
            var bar = find(tile, "shareTileButtonBar")
            verify(!bar.enabledBar, "a received share")
            MyOstrel.videoplayDuration = 65000
            tile.item.setName("Video /tmp/clip.mp4/")
            verify(bar.enabledBar, "the own file")
            bar.setShown(true)
            tryCompare(bar, "width", 80)
            for (var n of ["stopIcon", "pauseIcon", "timeLine"])
                tryVerify(function () { return find(bar, n).height > 0 }, 5000, n)
            compare(find(bar, "micIcon").height, 0)
            MyOstrel.videoplayDuration = 0
            verify(!bar.enabledBar, "the file ended")
        }

        // Clicks the tile's pop-out icon until its window is there. A tile
        // shown again fades in and moves into its place in the layout, and a
        // click on the way misses the icon; a second click once the window is
        // up would change nothing, as a popped-out tile ignores it.
        function popOutByClick(f) {
            for (var i = 0; i < 10 && f.popOutWindow === null; ++i) {
                tryCompare(f, "opacity", 1)
                mouseClick(find(f, "popOutIcon"))
                for (var t = 0; t < 40 && f.popOutWindow === null; ++t)
                    wait(50)
            }
            verify(f.popOutWindow !== null, "no pop-out window after the clicks")
        }

        function test_popOutWindowTakesThePictureAndGivesItBack() {
            var area = makeArea()
            var f = area.vidFrames[1]
            f.item.setName("Bob/bob@example.org")
            f.item.setHasVideo(true)
            popOutByClick(f)
            var win = f.popOutWindow
            tryCompare(win, "visible", true)
            compare(win.title, "Bob")
            verify(f.poppedOut)
            verify(!f.show, "the tile hides while its picture is popped out")
            compare(find(f, "videoOutput").source, null)
            compare(area.getActiveFrames().indexOf(f), -1)
            win.close()
            tryVerify(function () { return f.popOutWindow === null })
            verify(f.show)
            compare(find(f, "videoOutput").source, f.item)

            // Losing the video closes the window; the tile stays hidden until
            // video returns.
            popOutByClick(f)
            f.item.setHasVideo(false)
            tryVerify(function () { return f.popOutWindow === null })
            verify(!f.show)
            f.item.setHasVideo(true)
            verify(f.show)
        }

        function test_remoteControlFirstClickOnlyTakesTheFocus() {
            MyOstrel.isAppCtrl = true
            MyOstrel.takeCalls()
            var area = createTemporaryObject(ctrlComponent, root, { "appShareActive": true })
            compare(area.pictureScale, 2)
            compare(area.cursorShape, Qt.CrossCursor)
            mouseClick(area, 50, 40)
            verify(area.activeFocus)
            verify(QMLManager.hasAppShareCtrlAreaFocus)
            var calls = MyOstrel.takeCalls().filter(function (c) { return c[0] !== "slot_sendAppShareMouseMoved" })
            compare(calls, [], "the first click sends nothing")
            mouseClick(area, 50, 40)
            calls = MyOstrel.takeCalls().filter(function (c) { return c[0] !== "slot_sendAppShareMouseMoved" })
            compare(calls.length, 2)
            compare(calls[0][0], "slot_sendAppShareMousePressed")
            compare(calls[1][0], "slot_sendAppShareMouseReleased")
            compare([calls[0][3], calls[0][4]], [100, 80], "picture coordinates")
            mouseWheel(area, 50, 40, 0, 120)
            calls = MyOstrel.takeCalls().filter(function (c) { return c[0] === "slot_sendAppShareMouseWheel" })
            compare(calls.length, 1)
            compare([calls[0][3], calls[0][4]], [0, 1], "one notch without pixel deltas")
            area.destroy()
            tryCompare(QMLManager, "hasAppShareCtrlAreaFocus", false)
            MyOstrel.isAppCtrl = false
        }

        function test_remoteControlInactiveSendsNothing() {
            MyOstrel.takeCalls()
            var area = createTemporaryObject(ctrlComponent, root, { "appShareActive": false })
            compare(area.cursorShape, Qt.ForbiddenCursor)
            mouseClick(area, 10, 10)
            mouseClick(area, 10, 10)
            mouseWheel(area, 10, 10, 0, 120)
            compare(MyOstrel.takeCalls(), [])
        }
    }
}
