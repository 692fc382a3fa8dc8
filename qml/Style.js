// Colours and sizes shared by every view; one copy for the whole engine.
.pragma library

var ostrelBlue = "#73aac7"
var titleTextColor = "#333333"
var iconTextColor = "#333333"
var redTextColor = "#b82025"
var listBGColor = "#eeeeee"
var textOutlineColor = "#eeeeee"
var infoTextOutline = "#eeeeee"
var lightTextColor = "#555555"
var listHighlightColor = "#c0c0c0"
var lightBorderColor = "#b3c3c3"
var iconColor = ostrelBlue
var disabledButtonColor = "#adaeaf"
var infoTextColor = "#adaeaf"
var toolTipColor = "#ffffe0"
var bgTopColor = "#eaebec"
var bgBottomColor = "#b2b2b2"
var overlayButtonsBG = "#55000000"
var dialogFontSize = 12

// "#rrggbb" (or "#aarrggbb", whose alpha is replaced) with the alpha of
// opacity (0..1) in front: "#" + alpha + the six colour digits.
function makeTransparent(color, opacity) {
    var text = String(color)
    var digits = text.length > 7 ? text.substr(text.length - 6) : text.substr(1)
    var alpha = Math.round(255 * opacity)
    alpha = Math.max(0, Math.min(255, alpha))
    var hex = alpha.toString(16)
    if (hex.length < 2)
        hex = "0" + hex
    return "#" + hex + digits
}
