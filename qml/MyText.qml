import QtQuick 2.15

// Text of the views, drawn with the platform's glyph rendering. Plain text
// unless a view asks for more: names, chat lines and error texts come from
// peers and must never be read as markup.
Text {
    renderType: Text.NativeRendering
    textFormat: Text.PlainText
}
