import QtQuick 2.2
import QtTest 1.1
import "../../qml/TileLayout.js" as TileLayout

// The tile grid: where tiles go for their pictures' sizes, their zoom and
// the area's shape. Tiles are fitted as the video tiles fit themselves,
// with a 28-pixel header.
TestCase {
    name: "TileLayout"

    readonly property int header: 28

    function tiles(specs) {
        return specs.map(function (s) {
            var format = s.w / s.h
            return { "width": s.w, "height": s.h, "bias": s.bias || 1,
                     "resize": function (w, h) { return TileLayout.fitTile(w, h, format, header) } }
        })
    }

    function overlaps(a, b) {
        return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h
    }

    function test_nothingToArrange() {
        compare(TileLayout.rearrange([], 800, 600, 36, 20), null)
    }

    function test_fitTile_data() {
        return [
            { tag: "wide box: the height rules", w: 1000, h: 300, format: 5 / 3,
              ew: (300 - 28 - 18) * 5 / 3 + 20, eh: 300 },
            { tag: "high box: the width rules", w: 400, h: 900, format: 5 / 3,
              ew: 400, eh: (400 - 20) * 3 / 5 + 18 + 28 },
            { tag: "panorama crop", w: 600, h: 600, format: 1.875,
              ew: 600, eh: 580 / 1.875 + 46 }
        ]
    }
    function test_fitTile(d) {
        var s = TileLayout.fitTile(d.w, d.h, d.format, header)
        fuzzyCompare(s.w, d.ew, 1e-9)
        fuzzyCompare(s.h, d.eh, 1e-9)
    }

    // Positions as (col, row) per tile, the grid's extent and, where worked
    // out by hand, the first tile's place and size.
    function test_rearrange_data() {
        var p = { w: 480, h: 288 }
        return [
            { tag: "1 tile fills the area at its aspect", area: [700, 560], specs: [p],
              cols: 1, rows: 1, cells: [[0, 0]], first: { x: 36, y: 74, w: 628, h: 410.8 } },
            { tag: "2 tiles stacked in a high area", area: [700, 560], specs: [p, p],
              cols: 1, rows: 2, cells: [[0, 0], [0, 1]], first: { x: 183, y: 36, w: 333.3333, h: 234 },
              second: { x: 183, y: 290 } },
            { tag: "2 tiles side by side in a wide area", area: [960, 560], specs: [p, p],
              cols: 2, rows: 1, cells: [[0, 0], [1, 0]], first: { x: 36, y: 132, w: 434, h: 294.4 },
              second: { x: 490, y: 132 } },
            { tag: "5 tiles", area: [700, 560], specs: [p, p, p, p, p],
              cols: 2, rows: 3, cells: [[0, 0], [0, 1], [1, 0], [1, 1], [0, 2]] },
            { tag: "18 tiles", area: [960, 640], specs: [p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p],
              cols: 5, rows: 4,
              cells: [[0, 0], [1, 0], [0, 1], [1, 1], [2, 0], [2, 1], [0, 2], [1, 2], [2, 2], [3, 0], [3, 1], [3, 2],
                      [0, 3], [1, 3], [2, 3], [3, 3], [4, 0], [4, 1]] },
            { tag: "a zoomed tile spans 2 x 2", area: [960, 640], specs: [p, { w: 480, h: 288, bias: 2 }, p],
              cols: 3, rows: 2, cells: [[2, 0], [0, 0], [2, 1]], spans: [[1, 1], [2, 2], [1, 1]] },
            { tag: "a panoramic picture spans 4 columns", area: [960, 640], specs: [p, { w: 1920, h: 384 }],
              cols: 4, rows: 2, cells: [[0, 1], [0, 0]], spans: [[1, 1], [4, 1]] },
            { tag: "small pictures give the same grid", area: [700, 560], specs: [{ w: 320, h: 192 }, { w: 320, h: 192 }],
              cols: 1, rows: 2, cells: [[0, 0], [0, 1]] }
        ]
    }
    function test_rearrange(d) {
        var margin = 36, spacing = 20
        var layout = TileLayout.rearrange(tiles(d.specs), d.area[0], d.area[1], margin, spacing)
        compare(layout.numCols, d.cols, "columns")
        compare(layout.numRows, d.rows, "rows")
        for (var i = 0; i < d.cells.length; ++i) {
            compare([layout.tiles[i].col, layout.tiles[i].row], d.cells[i], "cell of tile " + i)
            if (d.spans)
                compare([layout.tiles[i].cols, layout.tiles[i].rows], d.spans[i], "span of tile " + i)
        }
        if (d.first) {
            compare(layout.tiles[0].x, d.first.x)
            compare(layout.tiles[0].y, d.first.y)
            fuzzyCompare(layout.tiles[0].w, d.first.w, 1e-3)
            fuzzyCompare(layout.tiles[0].h, d.first.h, 1e-3)
        }
        if (d.second) {
            compare(layout.tiles[1].x, d.second.x)
            compare(layout.tiles[1].y, d.second.y)
        }
        // Every tile lies inside the area without touching another. (The
        // fitting rule compares the box with the header taken off but not
        // the frame, so a tile may reach a few pixels into the margin.)
        for (i = 0; i < layout.tiles.length; ++i) {
            var t = layout.tiles[i]
            verify(t.x >= 0 && t.y >= 0, "tile " + i + " inside the area")
            verify(t.x + t.w <= d.area[0] && t.y + t.h <= d.area[1], "tile " + i + " inside the area")
            for (var j = 0; j < i; ++j)
                verify(!overlaps(t, layout.tiles[j]), "tiles " + j + " and " + i + " apart")
        }
    }
}
