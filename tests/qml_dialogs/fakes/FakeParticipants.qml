import QtQuick 2.15

// The participant model: one row, the user.
ListModel {
    property int participants: count
    function getAudioState(num) { return 0 }
    ListElement { name: "Ann/ann@example.org"; num: 0 }
}
