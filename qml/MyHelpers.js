// Two-dimensional arrays for the tile layout.
.pragma library

// An x-by-y array of arrays (arr[i][j], i < x, j < y), every cell init when
// init is given, else undefined.
function alloc2d(x, y, init) {
    var arr = new Array(x)
    for (var i = 0; i < x; ++i) {
        arr[i] = new Array(y)
        if (init !== undefined)
            for (var j = 0; j < y; ++j)
                arr[i][j] = init
    }
    return arr
}

// Grows arr to at least x by y; cells that are new get init, cells that
// were there keep their values. Returns arr.
function resize2d(arr, x, y, init) {
    for (var i = 0; i < x; ++i) {
        if (i >= arr.length || arr[i] === undefined)
            arr[i] = []
        for (var j = arr[i].length; j < y; ++j)
            arr[i][j] = init
    }
    return arr
}
