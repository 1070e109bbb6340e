import QtQuick
import QtQuick.Window
import Zorvanesse
import "../components"
import "../overlay"
import "../windows"

// The main window's view of a desktop session: the primary remote display, pointer
// forwarding over the displayed picture, F11 full screen, the session overlay, and a
// monitor window for every further display. Keys reach the host through the input
// controller's own capture.
Item {
    id: page
    objectName: "workspacePage"

    property int previousVisibility: Window.Windowed
    property alias pointerButtons: inputArea.pointerButtons
    // The ratio of the screen that shows the page; auto-resize asks in device pixels.
    property real pixelRatio: Screen.devicePixelRatio
    readonly property bool windowActive: Window.active

    // Back to the stored visibility (Qt 6.4's compiler cannot write a window's
    // visibility through a typed lookup, so the window's own show functions do it).
    function restoreVisibility(window) {
        if (previousVisibility === Window.Maximized)
            window.showMaximized()
        else
            window.showNormal()
    }

    function toggleFullscreen() {
        const window = page.Window.window
        if (!window)
            return
        if (window.visibility === Window.FullScreen) {
            restoreVisibility(window)
        } else {
            previousVisibility = window.visibility === Window.Maximized ? Window.Maximized : Window.Windowed
            window.showFullScreen()
        }
        if (!sessionOverlay.opened)
            inputArea.forceActiveFocus()
    }

    function leaveFullscreen() {
        const window = page.Window.window
        if (window && window.visibility === Window.FullScreen)
            restoreVisibility(window)
    }

    function openKnownMonitors() {
        const displays = App.monitors.snapshot()
        for (let i = 0; i < displays.length; ++i) {
            if (!displays[i].primary)
                MonitorWindowManager.openMonitor(displays[i].streamId)
        }
    }

    function requestAutoResize() {
        App.scheduleAutoResize(Math.round(primarySurface.width * pixelRatio),
                               Math.round(primarySurface.height * pixelRatio))
    }

    anchors.fill: parent

    onWindowActiveChanged: {
        if (windowActive)
            App.input.focusPointerStream(App.primaryStreamId)
    }

    Component.onCompleted: Qt.callLater(page.openKnownMonitors)
    Component.onDestruction: page.leaveFullscreen()

    Connections {
        target: App

        function onMonitorAvailable(streamId) {
            Qt.callLater(function () { MonitorWindowManager.openMonitor(streamId) })
        }

        function onConnectionChanged() {
            if (App.connectionState === "disconnected")
                page.leaveFullscreen()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "#111012"
    }

    VideoSurface {
        id: primarySurface
        objectName: "primarySurface"
        anchors.fill: parent
        streamId: App.primaryStreamId
        Component.onCompleted: App.registerSurface(primarySurface)
        onWidthChanged: page.requestAutoResize()
        onHeightChanged: page.requestAutoResize()
    }

    Text {
        objectName: "waitingText"
        anchors.centerIn: primarySurface
        visible: !App.hasVideoFrame
        text: "Waiting for the first frame"
        textFormat: Text.PlainText
        color: "#c9c4c7"
        font.pixelSize: 15
    }

    SessionInputArea {
        id: inputArea
        objectName: "inputArea"
        x: primarySurface.contentX
        y: primarySurface.y + primarySurface.contentY
        width: primarySurface.contentWidth
        height: primarySurface.contentHeight
        streamId: App.primaryStreamId
    }

    NetworkWarning {
        objectName: "networkWarning"
        anchors.top: primarySurface.top
        anchors.topMargin: 16
        anchors.right: parent.right
        anchors.rightMargin: 16
        z: 2
        streamId: App.primaryStreamId
    }

    Text {
        objectName: "frameRate"
        x: primarySurface.x + 4
        y: primarySurface.y + 4
        z: 3
        visible: App.hasVideoFrame && !primarySurface.pixelMode
        text: App.fps.toFixed(0) + " FPS"
        textFormat: Text.PlainText
        color: "white"
        style: Text.Outline
        styleColor: "#90000000"
        font.family: "JetBrains Mono"
        font.pixelSize: 10
    }

    Shortcut {
        sequence: "F11"
        context: Qt.WindowShortcut
        onActivated: page.toggleFullscreen()
    }

    SessionHint {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 12
        z: 3
        overlayOpen: sessionOverlay.opened
    }

    SessionOverlay {
        id: sessionOverlay
        anchors.fill: parent
        z: 4
        onOpenMonitor: function (streamId) { MonitorWindowManager.openMonitor(streamId) }
        onToggleFullscreen: page.toggleFullscreen()
        onResumed: {
            page.pointerButtons = 0
            inputArea.forceActiveFocus()
        }
    }
}
