import QtQuick 2.15
import "TileLayout.js" as TileLayout

// The video tiles of the conference: 18 tiles (own camera first), each with
// a drop shadow and a glow, arranged on a grid that follows the pictures.
Item {
    id: area

    property int minWidth: 100
    property int minHeight: 100
    property int margin: 36
    property int spacing: 20
    readonly property real useWidth: Math.max(width, minWidth + 2 * margin)
    readonly property real useHeight: Math.max(height, minHeight + 2 * margin)
    property var vidFrames: []
    property bool anima: false
    // The last layout, for process tests: numCols, numRows, cell size.
    property var lastLayout: null

    onUseWidthChanged: rearrange()
    onUseHeightChanged: rearrange()
    onMarginChanged: rearrange()

    function getActiveFrames() {
        var active = []
        for (var i = 0; i < vidFrames.length; ++i)
            if (vidFrames[i].show)
                active.push(vidFrames[i])
        return active
    }

    function addFrame(frame) {
        var frames = vidFrames.slice()
        frames.push(frame)
        // Largest num first; equal ones keep their order (all -1 while the
        // tiles are created, so the own camera's tile comes first).
        var indexed = frames.map(function (f, i) { return { "f": f, "i": i } })
        indexed.sort(function (a, b) { return b.f.num - a.f.num || a.i - b.i })
        vidFrames = indexed.map(function (e) { return e.f })
    }

    function rearrange() {
        var active = getActiveFrames()
        if (active.length === 0)
            return
        var tiles = active.map(function (f) {
            // The size itself, not its width and height properties: a
            // rearrangement for a new size runs before those follow it.
            return { "width": f.vidSize.width, "height": f.vidSize.height, "bias": f.dispSizeBias,
                     "resize": function (w, h) { return f.resize(w, h) } }
        })
        var layout = TileLayout.rearrange(tiles, useWidth, useHeight, margin, spacing)
        for (var i = 0; i < active.length; ++i) {
            active[i].x = layout.tiles[i].x
            active[i].y = layout.tiles[i].y
        }
        lastLayout = { "numCols": layout.numCols, "numRows": layout.numRows,
                       "cellWidth": layout.cellWidth, "cellHeight": layout.cellHeight, "count": active.length }
        anima = false
    }

    Repeater {
        id: frames
        model: 18
        VideoFrame {
            objectName: "videoFrame" + index
            vidID: index
            role: "VIDEO"
            videoArea: area
            Component.onCompleted: area.addFrame(this)
        }
    }

    Repeater {
        id: shadows
        model: frames.count === 18 ? 18 : 0
        MyDropShadow {
            z: -2
            refObj: frames.itemAt(index)
        }
    }

    Repeater {
        id: glows
        model: frames.count === 18 ? 18 : 0
        MyGlow {
            z: -1
            target: frames.itemAt(index)
            glowSize: 80
            Component.onCompleted: frames.itemAt(index).glow = this
        }
    }

    Component.onCompleted: rearrange()
}
