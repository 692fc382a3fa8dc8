import QtQuick 2.15

// The objects a test engine publishes in place of the client's own.
QtObject {
    property QtObject qmlManager: FakeQMLManager {}
    property QtObject settings: FakeSettings { databaseURL: "https://directory.test/korvalin/" }
    property QtObject myOstrel: FakeMyOstrel {}
    property QtObject audioIO: FakeAudioIO {}
    property QtObject videoIn: FakeVideoIn {}
}
