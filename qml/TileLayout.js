.pragma library
.import "MyHelpers.js" as MyHelpers

// The grid the video tiles arrange themselves on. Cells follow the
// pictures' sizes: the smallest picture takes one cell, a wider, higher or
// zoomed one spans several (at most 4 x 4). The tiles are placed largest
// first into the first free spot; when none is free the grid grows by a
// row or a column, whichever keeps it closer to the area's own shape. The
// result is then shrunk wherever a tile's aspect leaves a whole cell empty,
// and the whole grid is centred in the area.
//
// Kept apart from the video area so that the layout can be checked with
// plain values; the area hands in what the tiles are and applies the result.

// The tile's outer size for a box of w x h, keeping the picture's format
// (width / height) below a header of headerHeight: 10 pixels of frame left,
// right and below the picture and 8 above it.
function fitTile(w, h, format, headerHeight) {
    if (w / (h - headerHeight) < format)
        return { "w": w, "h": (w - 20) / format + 18 + headerHeight }
    return { "w": (h - headerHeight - 18) * format + 20, "h": h }
}

function clampCount(value) {
    return Math.max(1, Math.min(4, Math.round(value)))
}

// Cells per tile: the picture's size, times its zoom, in units of the
// smallest picture among the tiles.
function cellCounts(tiles) {
    var minW = Infinity, minH = Infinity
    for (var i = 0; i < tiles.length; ++i) {
        minW = Math.min(minW, tiles[i].width)
        minH = Math.min(minH, tiles[i].height)
    }
    var counts = []
    for (i = 0; i < tiles.length; ++i)
        counts.push({ "cols": clampCount(tiles[i].width * tiles[i].bias / minW),
                      "rows": clampCount(tiles[i].height * tiles[i].bias / minH) })
    return counts
}

// The pending tile with the most columns, then the most rows; the earlier
// one on a tie.
function pickLargest(pending, counts) {
    var pick = 0
    for (var k = 1; k < pending.length; ++k) {
        var a = counts[pending[k]], b = counts[pending[pick]]
        if (a.cols > b.cols || (a.cols === b.cols && a.rows > b.rows))
            pick = k
    }
    return pick
}

function isFree(grid, col, row, cols, rows, gridCols, gridRows) {
    if (col + cols > gridCols || row + rows > gridRows)
        return false
    for (var c = col; c < col + cols; ++c)
        for (var r = row; r < row + rows; ++r)
            if (grid[c][r])
                return false
    return true
}

// Places every tile on a grid; the positions and the grid's extent.
function placeOnGrid(counts, useWidth, useHeight) {
    var numCols = 0, numRows = 0
    for (var i = 0; i < counts.length; ++i) {
        numCols = Math.max(numCols, counts[i].cols)
        numRows = Math.max(numRows, counts[i].rows)
    }
    var grid = null, gridCols = 0, gridRows = 0
    var pending = []
    for (i = 0; i < counts.length; ++i)
        pending.push(i)
    var positions = new Array(counts.length)
    while (pending.length > 0) {
        var k = pickLargest(pending, counts)
        var t = pending[k]
        var cols = counts[t].cols, rows = counts[t].rows
        if (grid === null) {
            gridCols = cols
            gridRows = rows
            grid = MyHelpers.alloc2d(gridCols, gridRows, false)
        }
        var found = null
        for (var r = 0; r < gridRows && !found; ++r)
            for (var c = 0; c < gridCols && !found; ++c)
                if (isFree(grid, c, r, cols, rows, gridCols, gridRows))
                    found = { "col": c, "row": r }
        if (found) {
            positions[t] = found
            for (c = found.col; c < found.col + cols; ++c)
                for (r = found.row; r < found.row + rows; ++r)
                    grid[c][r] = true
            pending.splice(k, 1)
            continue
        }
        // Grow towards the area's shape: a row while the grid stays flatter
        // than one and a half times the area's height-to-width ratio.
        if ((numRows + rows) / (numCols + cols) < 1.5 * (useHeight / useWidth)) {
            numCols = Math.max(numCols, cols)
            numRows += 1
        } else {
            numCols += 1
            numRows = Math.max(numRows, rows)
        }
        grid = MyHelpers.resize2d(grid, numCols, numRows, false)
        gridCols = Math.max(gridCols, numCols)
        gridRows = Math.max(gridRows, numRows)
    }
    var usedCols = 0, usedRows = 0
    for (i = 0; i < counts.length; ++i) {
        usedCols = Math.max(usedCols, positions[i].col + counts[i].cols)
        usedRows = Math.max(usedRows, positions[i].row + counts[i].rows)
    }
    return { "positions": positions, "numCols": usedCols, "numRows": usedRows }
}

// tiles: per tile {width, height, bias, resize(w, h) -> {w, h}} with the
// picture's size, its zoom (1 or 2) and the tile's fitting function.
// Returns null without tiles, else {numCols, numRows, cellWidth, cellHeight,
// tiles: per tile {x, y, w, h, col, row, cols, rows}} where w and h are the
// unrounded fitted size.
function rearrange(tiles, useWidth, useHeight, margin, spacing) {
    if (tiles.length === 0)
        return null
    var counts = cellCounts(tiles)
    for (;;) {
        var grid = placeOnGrid(counts, useWidth, useHeight)
        var colWidth = (useWidth - 2 * margin - spacing * (grid.numCols - 1)) / grid.numCols
        var rowHeight = (useHeight - 2 * margin - spacing * (grid.numRows - 1)) / grid.numRows
        var sizes = []
        var cellWidth = 0, cellHeight = 0
        for (var i = 0; i < tiles.length; ++i) {
            var cols = counts[i].cols, rows = counts[i].rows
            var s = tiles[i].resize(colWidth * cols + spacing * (cols - 1), rowHeight * rows + spacing * (rows - 1))
            sizes.push(s)
            cellWidth = Math.max(cellWidth, (s.w - spacing * (cols - 1)) / cols)
            cellHeight = Math.max(cellHeight, (s.h - spacing * (rows - 1)) / rows)
        }
        // A tile whose aspect leaves a whole cell of its span empty gives
        // that cell back, and the grid is laid out again.
        var reduced = false
        for (i = 0; i < tiles.length; ++i) {
            if (sizes[i].w <= cellWidth * (counts[i].cols - 1)) {
                counts[i].cols -= 1
                reduced = true
            }
            if (sizes[i].h <= cellHeight * (counts[i].rows - 1)) {
                counts[i].rows -= 1
                reduced = true
            }
        }
        if (reduced)
            continue
        var offsetX = (useWidth - 2 * margin - spacing * (grid.numCols - 1) - grid.numCols * cellWidth) / 2
        var offsetY = (useHeight - 2 * margin - spacing * (grid.numRows - 1) - grid.numRows * cellHeight) / 2
        var out = []
        for (i = 0; i < tiles.length; ++i) {
            var p = grid.positions[i]
            out.push({ "x": Math.floor(p.col * cellWidth + margin + spacing * p.col + offsetX),
                       "y": Math.floor(p.row * cellHeight + margin + spacing * p.row + offsetY),
                       "w": sizes[i].w, "h": sizes[i].h,
                       "col": p.col, "row": p.row, "cols": counts[i].cols, "rows": counts[i].rows })
        }
        return { "numCols": grid.numCols, "numRows": grid.numRows,
                 "cellWidth": cellWidth, "cellHeight": cellHeight, "tiles": out }
    }
}
