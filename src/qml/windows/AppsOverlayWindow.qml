import QtQuick
import QtQuick.Window
import Zorvanesse
import "../components"
import "../overlay"

// The session overlay's window during an applications session, when the main window
// is hidden: frameless, transparent, on top, full screen on Qt's first screen, shown
// only while the overlay is open. It hides as soon as the overlay closes, whether the
// overlay gave the input back or another owner took it, so no transparent full-screen
// window is left over the remote applications. A close request only closes the
// overlay; the main window's loader alone destroys the window.
Window {
    id: window
    objectName: "appsOverlayWindow"

    function openSession() {
        overlay.showPage(1)
        openOverlay()
    }

    function openOverlay() {
        if (Qt.application.screens.length > 0) {
            const first = Qt.application.screens[0]
            window.screen = first
            // A window manager may refuse full screen to a tool window (openbox does):
            // the window covers the screen by its own geometry as well.
            window.x = first.virtualX
            window.y = first.virtualY
            window.width = first.width
            window.height = first.height
        }
        window.showFullScreen()
        window.raise()
        window.requestActivate()
        overlay.openOverlay()
    }

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    title: qsTr("Zorvanesse · Apps")
    visible: false

    onClosing: function (close) {
        close.accepted = false
        overlay.closeOverlay()
    }

    Connections {
        target: App.input

        function onOverlayRequested() {
            if (App.connectionState !== "connected" || App.sessionMode !== "applications")
                return
            if (overlay.opened)
                overlay.closeOverlay()
            else
                window.openOverlay()
        }
    }

    SessionOverlay {
        id: overlay
        anchors.fill: parent
        applicationsMode: true
        onResumed: window.hide()
        onOpenedChanged: {
            if (!opened)
                window.hide()
        }
    }

    ToastStack {
        objectName: "appsToastStack"
        dark: true
        visible: window.visible && App.notifications.length > 0
    }
}
