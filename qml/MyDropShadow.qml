import QtQuick 2.15

// A soft shadow under refObj, 5 px lower; it fades faster than the object
// (0.3 x the square of its opacity), so a fading pop-up leaves no dark rim.
BorderImage {
    id: shadow
    property Item refObj: null
    property int spread: 12

    x: refObj ? refObj.x - spread : 0
    y: refObj ? refObj.y - spread + 5 : 0
    z: refObj ? refObj.z - 0.5 : 0
    width: refObj ? refObj.width + 2 * spread : 0
    height: refObj ? refObj.height + 2 * spread : 0
    visible: refObj !== null && refObj.visible
    opacity: refObj ? 0.3 * refObj.opacity * refObj.opacity : 0
    source: "png/shadow.png"
    border { left: 24; top: 24; right: 24; bottom: 24 }
}
