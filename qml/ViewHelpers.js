.pragma library

// Text rules of the main view's panels and tiles, kept as plain functions
// so that they can be checked with values.

// "Name/mail": the part before the last "/", else the whole text.
function namePart(nameMail) {
    var s = String(nameMail)
    var i = s.lastIndexOf("/")
    return i < 0 ? s : s.substring(0, i)
}

// "Name/mail": the part after the first "/", else the whole text.
function mailPart(nameMail) {
    var s = String(nameMail)
    var i = s.indexOf("/")
    return i < 0 ? s : s.substring(i + 1)
}

// A tile's caption: the part before the last "/", empty when there is none
// (the placeholder tiles are named " /").
function tileName(nameMail) {
    var s = String(nameMail)
    var i = s.lastIndexOf("/")
    return i < 0 ? "" : s.substring(0, i)
}

function isSipName(nameMail) {
    return String(nameMail).indexOf("sip:") >= 0
}

// The directory writes a few Turkish letters as numeric references; the
// name shown and the name compared are the letters.
var turkishLetters = [
    ["&#286;", "\u011e"], ["&#287;", "\u011f"], ["&#304;", "\u0130"],
    ["&#305;", "\u0131"], ["&#350;", "\u015e"], ["&#351;", "\u015f"]
]

function replaceAll(text, from, to) {
    return String(text).split(from).join(to)
}

function escapeHtmlChars(name) {
    var s = String(name)
    for (var i = 0; i < turkishLetters.length; ++i)
        s = replaceAll(s, turkishLetters[i][0], turkishLetters[i][1])
    return s
}

// The letters as the directory's search expects them: the reference text
// (percent-encoded with every other value by directoryUrl).
function setHtmlChars(text) {
    var s = String(text)
    for (var i = 0; i < turkishLetters.length; ++i)
        s = replaceAll(s, turkishLetters[i][1], turkishLetters[i][0])
    return s
}

// Peer text for a rich-text element. Whether a producer escaped it or not,
// references are read back to characters first and everything is escaped
// again, so markup from a peer is shown as text and never interpreted.
function decodeEntities(text) {
    return String(text).replace(/&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|amp|lt|gt|quot|apos);/g, function (m, e) {
        if (e === "amp") return "&"
        if (e === "lt") return "<"
        if (e === "gt") return ">"
        if (e === "quot") return "\""
        if (e === "apos") return "'"
        var code = e.charAt(1) === "x" ? parseInt(e.substring(2), 16) : parseInt(e.substring(1), 10)
        if (!(code > 0 && code <= 0x10ffff) || (code >= 0xd800 && code <= 0xdfff))
            return m
        return String.fromCodePoint(code)
    })
}

function escapeText(text) {
    return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
        .replace(/"/g, "&quot;").replace(/'/g, "&#39;")
}

function safeRich(text) {
    return escapeText(decodeEntities(text))
}

// A person link inside a rich-text line; the target names the person.
function personLink(nameMail, shown) {
    return "<a href=\"person:" + encodeURIComponent(String(nameMail)) + "\">" + safeRich(shown) + "</a>"
}

function personOfLink(link) {
    var s = String(link)
    return s.indexOf("person:") === 0 ? decodeURIComponent(s.substring(7)) : ""
}

// The dial pad's keys: label, code sent, character written into the
// address field (none for the SIP-only keys).
var dialKeys = [
    { "label": "1", "code": 1, "chr": "1", "sipOnly": false },
    { "label": "2", "code": 2, "chr": "2", "sipOnly": false },
    { "label": "3", "code": 3, "chr": "3", "sipOnly": false },
    { "label": "4", "code": 4, "chr": "4", "sipOnly": false },
    { "label": "5", "code": 5, "chr": "5", "sipOnly": false },
    { "label": "6", "code": 6, "chr": "6", "sipOnly": false },
    { "label": "7", "code": 7, "chr": "7", "sipOnly": false },
    { "label": "8", "code": 8, "chr": "8", "sipOnly": false },
    { "label": "9", "code": 9, "chr": "9", "sipOnly": false },
    { "label": "*", "code": 10, "chr": ".", "sipOnly": false },
    { "label": "0", "code": 0, "chr": "0", "sipOnly": false },
    { "label": "#", "code": 11, "chr": "@", "sipOnly": false },
    { "label": "\u2190", "code": 16, "chr": "", "sipOnly": true },
    { "label": "\u2191", "code": 17, "chr": "", "sipOnly": true },
    { "label": "\u2192", "code": 18, "chr": "", "sipOnly": true },
    { "label": "\u2193", "code": 19, "chr": "", "sipOnly": true },
    { "label": "+", "code": 20, "chr": "", "sipOnly": true },
    { "label": "-", "code": 21, "chr": "", "sipOnly": true }
]

// A dialled text as a SIP target: "name/address" keeps the name (the last
// "/" splits), the address gets "sip:" unless it has it.
function sipTarget(text) {
    var s = String(text)
    var i = s.lastIndexOf("/")
    var name = i < 0 ? "" : s.substring(0, i)
    var address = i < 0 ? s : s.substring(i + 1)
    if (address.indexOf("sip:") !== 0)
        address = "sip:" + address
    return i < 0 ? address : name + "/" + address
}

// A share-list entry: the window title before its last " - " and the
// program after it; one line when there is none.
function splitShareName(name) {
    var s = String(name)
    var i = s.lastIndexOf(" - ")
    if (i < 0)
        return { "first": s, "second": "" }
    return { "first": s.substring(0, i), "second": s.substring(i + 3) }
}

function twoDigits(n) {
    return (n < 10 ? "0" : "") + n
}

// Milliseconds as "mm:ss".
function minutesSeconds(ms) {
    var seconds = Math.max(0, Math.floor(ms / 1000))
    return twoDigits(Math.floor(seconds / 60)) + ":" + twoDigits(seconds % 60)
}

function timelineCaption(timeMs, durationMs) {
    return minutesSeconds(timeMs) + "/" + minutesSeconds(durationMs)
}

// A directory request: the base, the endpoint and every value
// percent-encoded as a query component.
function directoryUrl(base, endpoint, params) {
    var parts = []
    for (var i = 0; i < params.length; ++i)
        parts.push(params[i][0] + "=" + encodeURIComponent(String(params[i][1])))
    return String(base) + endpoint + "?" + parts.join("&")
}

// The schemes a link in a text of a peer or a service may open: the web and
// mail go to the platform; the call schemes come back to the client's own
// call-link handler, which asks before it calls. Anything else (local files,
// scripts, other programs' schemes) is not opened.
var openableSchemes = ["http", "https", "mailto", "callto", "confto", "callme", "korvalin", "korvalin-http",
                       "korvalin-https"]

function linkScheme(link) {
    var m = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(String(link))
    return m ? m[1].toLowerCase() : ""
}

function mayOpenLink(link) {
    return openableSchemes.indexOf(linkScheme(link)) >= 0
}

function openLink(link) {
    if (!mayOpenLink(link)) {
        console.warn("A link of the scheme \"" + linkScheme(link) + "\" is not opened")
        return false
    }
    Qt.openUrlExternally(String(link))
    return true
}
