import QtQuick 2.15

// An image decoded at the size it is drawn (times the screen's pixel
// ratio), so that scalable images stay sharp and large ones stay small.
Image {
    id: image

    function fitSourceSize() {
        if (image.width > 0 && image.height > 0)
            image.sourceSize = Qt.size(Math.ceil(image.width * IMAGE_SCALE), Math.ceil(image.height * IMAGE_SCALE))
    }

    onSourceChanged: fitSourceSize()
    Component.onCompleted: fitSourceSize()
}
