import QtQuick
import QtQuick.Window

// Placeholder until the applications overlay is written: the transparent, frameless,
// always-on-top tool window with its two entry points, without the overlay itself.
Window {
    id: window

    function openSession() {
        openOverlay()
    }

    function openOverlay() {
        if (Qt.application.screens.length > 0)
            window.screen = Qt.application.screens[0]
        window.showFullScreen()
        window.raise()
        window.requestActivate()
    }

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    visible: false
}
