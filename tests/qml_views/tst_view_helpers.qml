import QtQuick 2.2
import QtTest 1.1
import "../../qml/ViewHelpers.js" as ViewHelpers

// The text rules of the panels: SIP targets, dial keys, names, share
// entries, the time line and what peer text may become in rich text.
TestCase {
    name: "ViewHelpers"

    function test_sipTarget_data() {
        return [
            { tag: "an address with the prefix stays", text: "sip:4711@pbx.example", uri: "sip:4711@pbx.example" },
            { tag: "digits get the prefix", text: "4711", uri: "sip:4711" },
            { tag: "name, slash and digits", text: "Bob/4711", uri: "Bob/sip:4711" },
            { tag: "name and a full address", text: "Bob/sip:4711", uri: "Bob/sip:4711" },
            { tag: "the last slash splits", text: "Bob/Sales/4711", uri: "Bob/Sales/sip:4711" },
            { tag: "a prefix inside the address is no prefix", text: "1sip:2", uri: "sip:1sip:2" }
        ]
    }
    function test_sipTarget(d) {
        compare(ViewHelpers.sipTarget(d.text), d.uri)
    }

    function keyOf(label) {
        for (var i = 0; i < ViewHelpers.dialKeys.length; ++i)
            if (ViewHelpers.dialKeys[i].label === label)
                return ViewHelpers.dialKeys[i]
        return null
    }

    function test_dialKeys_data() {
        return [
            { tag: "1", label: "1", code: 1, chr: "1", sipOnly: false },
            { tag: "9", label: "9", code: 9, chr: "9", sipOnly: false },
            { tag: "0", label: "0", code: 0, chr: "0", sipOnly: false },
            { tag: "star", label: "*", code: 10, chr: ".", sipOnly: false },
            { tag: "hash", label: "#", code: 11, chr: "@", sipOnly: false },
            { tag: "left", label: "\u2190", code: 16, chr: "", sipOnly: true },
            { tag: "up", label: "\u2191", code: 17, chr: "", sipOnly: true },
            { tag: "right", label: "\u2192", code: 18, chr: "", sipOnly: true },
            { tag: "down", label: "\u2193", code: 19, chr: "", sipOnly: true },
            { tag: "plus", label: "+", code: 20, chr: "", sipOnly: true },
            { tag: "minus", label: "-", code: 21, chr: "", sipOnly: true }
        ]
    }
    function test_dialKeys(d) {
        var k = keyOf(d.label)
        verify(k !== null)
        compare(k.code, d.code)
        compare(k.chr, d.chr)
        compare(k.sipOnly, d.sipOnly)
    }

    function test_keypadOrder() {
        compare(ViewHelpers.dialKeys.length, 18)
        compare(ViewHelpers.dialKeys.slice(0, 12).map(function (k) { return k.label }).join(""), "123456789*0#")
    }

    function test_names_data() {
        return [
            { tag: "name and mail", text: "Ann/ann@example.org", name: "Ann", mail: "ann@example.org", tile: "Ann" },
            { tag: "slash in the name", text: "A/B/c@d", name: "A/B", mail: "B/c@d", tile: "A/B" },
            { tag: "no slash", text: "plain", name: "plain", mail: "plain", tile: "" },
            { tag: "placeholder", text: " /", name: " ", mail: "", tile: " " }
        ]
    }
    function test_names(d) {
        compare(ViewHelpers.namePart(d.text), d.name)
        compare(ViewHelpers.mailPart(d.text), d.mail)
        compare(ViewHelpers.tileName(d.text), d.tile)
    }

    function test_splitShareName_data() {
        return [
            { tag: "title and program", name: "Report - Editor", first: "Report", second: "Editor" },
            { tag: "split at the last of two", name: "a - b - Editor", first: "a - b", second: "Editor" },
            { tag: "no separator", name: "Desktop", first: "Desktop", second: "" }
        ]
    }
    function test_splitShareName(d) {
        var s = ViewHelpers.splitShareName(d.name)
        compare(s.first, d.first)
        compare(s.second, d.second)
    }

    function test_timelineCaption_data() {
        return [
            { tag: "65 s of 10 min", time: 65000, duration: 600000, text: "01:05/10:00" },
            { tag: "start", time: 0, duration: 999, text: "00:00/00:00" },
            { tag: "over an hour", time: 3723000, duration: 3723000, text: "62:03/62:03" }
        ]
    }
    function test_timelineCaption(d) {
        compare(ViewHelpers.timelineCaption(d.time, d.duration), d.text)
    }

    function test_letters_data() {
        return [
            { tag: "every occurrence", ref: "&#286;a&#286;&#351;&#351;", letters: "\u011ea\u011e\u015f\u015f" },
            { tag: "all six", ref: "&#286;&#287;&#304;&#305;&#350;&#351;", letters: "\u011e\u011f\u0130\u0131\u015e\u015f" },
            { tag: "other references stay", ref: "&#65;&amp;", letters: "&#65;&amp;" }
        ]
    }
    function test_letters(d) {
        compare(ViewHelpers.escapeHtmlChars(d.ref), d.letters)
        if (d.ref.indexOf("&#65;") < 0)
            compare(ViewHelpers.setHtmlChars(d.letters), d.ref)
    }

    function test_safeRich_data() {
        return [
            { tag: "markup becomes text", text: "<b>x</b><img src=\"http://127.0.0.1/a\">",
              rich: "&lt;b&gt;x&lt;/b&gt;&lt;img src=&quot;http://127.0.0.1/a&quot;&gt;" },
            { tag: "already escaped stays the same", text: "&lt;b&gt; &amp; Co", rich: "&lt;b&gt; &amp; Co" },
            { tag: "letters of the directory", text: "&#286;zg\u00fcr", rich: "\u011ezg\u00fcr" },
            { tag: "quotes", text: "O'Neil \"Q\"", rich: "O&#39;Neil &quot;Q&quot;" }
        ]
    }
    function test_safeRich(d) {
        compare(ViewHelpers.safeRich(d.text), d.rich)
    }

    function test_personLinkRoundTrip() {
        var link = ViewHelpers.personLink("A&B/\"x\"@example.org", "A&B")
        verify(link.indexOf("<a href=\"person:") === 0)
        verify(link.indexOf("\"x\"") < 0, link)
        var m = /href="([^"]*)"/.exec(link)
        compare(ViewHelpers.personOfLink(m[1]), "A&B/\"x\"@example.org")
    }

    function test_directoryUrl() {
        compare(ViewHelpers.directoryUrl("https://127.0.0.1/k/", "buddylist_save.php",
                                         [["teilnehmer_mail", "a+b@x.org"], ["buddy_mail", "c&d=e@y.org"]]),
                "https://127.0.0.1/k/buddylist_save.php?teilnehmer_mail=a%2Bb%40x.org&buddy_mail=c%26d%3De%40y.org")
        compare(ViewHelpers.directoryUrl("b/", "data_select_xml.php",
                                         [["default_search", ViewHelpers.setHtmlChars("\u011e & #")]]),
                "b/data_select_xml.php?default_search=%26%23286%3B%20%26%20%23")
    }

    function test_mayOpenLink_data() {
        return [
            { tag: "web", link: "https://example.org/x", may: true },
            { tag: "plain web", link: "HTTP://example.org/", may: true },
            { tag: "mail", link: "mailto:bob@example.org", may: true },
            { tag: "a call scheme goes to the link handler", link: "callto:Bob/bob@example.org", may: true },
            { tag: "a web call link", link: "korvalin-https://example.org/call.php?p=1234567890", may: true },
            { tag: "a local file", link: "file:///etc/passwd", may: false },
            { tag: "a script", link: "javascript:alert(1)", may: false },
            { tag: "another program", link: "ssh://example.org", may: false },
            { tag: "no scheme", link: "example.org", may: false },
            { tag: "a person link is the chat's", link: "person:Bob%2Fbob%40example.org", may: false }
        ]
    }
    function test_mayOpenLink(d) {
        compare(ViewHelpers.mayOpenLink(d.link), d.may)
    }
}
