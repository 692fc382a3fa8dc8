import QtQuick 2.15
import QtTest 1.15

// A test case with the client's root view in its window: open views through
// the root's loadView, find their items by object name, and start every
// test with fresh fakes.
TestCase {
    id: viewsCase
    when: windowShown
    width: 960
    height: 640
    property Item root: null
    property var managerComponent: Qt.createComponent("qrc:///qml/manager.qml")

    function resetFakes() {
        Fakes.qmlManager.reset()
        Fakes.qmlManager.isLight = false
        Fakes.settings.reset()
        Fakes.settings.user_login = ""
        Fakes.settings.password = ""
        Fakes.settings.user_mail = "ann@example.org"
        Fakes.settings.databaseURL = "https://directory.test/korvalin/"
        Fakes.settings.bitRate = 256
        Fakes.settings.autoaccept = false
        Fakes.settings.customVidSize = Qt.size(0, 0)
        Fakes.settings.videoSize = Qt.size(320, 192)
        Fakes.myOstrel.reset()
        Fakes.myOstrel.isConnected = true
        Fakes.audioIO.reset()
        Fakes.videoIn.reset()
    }

    function init() {
        resetFakes()
        verify(managerComponent.status === Component.Ready, managerComponent.errorString())
        // The test case itself is invisible; the root view goes beside it,
        // into the window, where it is shown and takes input.
        root = createTemporaryObject(managerComponent, viewsCase.parent ? viewsCase.parent : viewsCase)
        verify(root !== null)
    }

    function container() { return findNamed(root, "viewContainer") }

    function views() {
        var c = container()
        var open = []
        for (var i = 0; i < c.children.length; ++i)
            if (!c.children[i].closed)
                open.push(c.children[i])
        return open
    }

    // Opens file through the root view and returns it once it has faded in.
    function open(file, parameters, handlers) {
        var before = container().children.length
        root.loadView(file, parameters || {}, handlers)
        tryVerify(function() { return container().children.length > before }, 5000, file + " was not created")
        var view = container().children[container().children.length - 1]
        tryVerify(function() { return view.opacity === 1 }, 5000, file + " did not fade in")
        return view
    }

    function findNamed(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        var kids = item.children
        for (var i = 0; i < kids.length; ++i) {
            var found = findNamed(kids[i], name)
            if (found)
                return found
        }
        return null
    }

    function named(item, name) {
        var found = findNamed(item, name)
        verify(found !== null, "no item " + name)
        return found
    }

    // Waits until view has closed (destroyed, or closed and hidden).
    function waitClosed(view, what) {
        tryVerify(function() { return views().indexOf(view) < 0 }, 5000, (what || "the view") + " did not close")
    }

    function clickItem(item) {
        mouseClick(item, item.width / 2, item.height / 2)
    }
}
