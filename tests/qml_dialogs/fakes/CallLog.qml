import QtQuick 2.15

// What every fake shares: a log of the calls it took, as "name(arg, ...)"
// texts and as records, for the tests to read.
QtObject {
    property var calls: []
    property var records: []

    function called(name, args) {
        var parts = []
        for (var i = 0; i < args.length; ++i)
            parts.push(String(args[i]))
        var c = calls.slice()
        c.push(name + "(" + parts.join(", ") + ")")
        calls = c
        var r = records.slice()
        r.push({ "name": name, "args": Array.prototype.slice.call(args) })
        records = r
    }
    function count(name) {
        var n = 0
        for (var i = 0; i < records.length; ++i)
            if (records[i].name === name)
                ++n
        return n
    }
    function last(name) {
        for (var i = records.length - 1; i >= 0; --i)
            if (records[i].name === name)
                return records[i].args
        return null
    }
    function reset() { calls = []; records = [] }
}
