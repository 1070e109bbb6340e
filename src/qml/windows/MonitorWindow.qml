import QtQuick
import QtQuick.Window
import Zorvanesse
import "../components"

// One further remote display of a desktop session in a top-level window of its own.
// It stays hidden, without a native window, until the controller reports its renderer
// ready; it forwards the pointer over the picture, dims while an overlay or dialog owns
// the input, and closes (unregistering its stream) through the manager's one routine.
// The input controller recognises it as a session window by its "streamId" property.
Window {
    id: window
    objectName: "monitorWindow"

    required property var streamId
    property alias pointerButtons: inputArea.pointerButtons
    property bool presentationReady: false
    property int previousVisibility: Window.Windowed
    // The manager that made the window (given at creation); it retires the window.
    property var manager: null
    // Set when the window has closed for good.
    property bool retired: false

    function closeWindow() {
        if (manager) {
            manager.retireWindow(window)
        } else if (!retired) {
            retired = true
            App.unregisterMonitorWindow(streamId)
            window.visible = false
            Qt.callLater(function () { window.destroy() })
        }
    }

    // Back to the stored visibility (Qt 6.4's compiler cannot write a window's
    // visibility through a typed lookup, so the window's own show functions do it).
    function restoreVisibility(window) {
        if (previousVisibility === Window.Maximized)
            window.showMaximized()
        else
            window.showNormal()
    }

    function toggleFullscreen() {
        if (window.visibility === Window.FullScreen) {
            restoreVisibility(window)
        } else {
            previousVisibility = window.visibility === Window.Maximized ? Window.Maximized : Window.Windowed
            window.showFullScreen()
        }
        if (App.input.overlayOwner === null)
            inputArea.forceActiveFocus()
    }

    width: 1100
    height: 700
    minimumWidth: 720
    minimumHeight: 580
    visible: false
    color: "#111012"
    title: "Zorvanesse · Monitor " + streamId

    Component.onCompleted: {
        if (!App.registerWindow(window, streamId))
            closeWindow()
    }

    onClosing: function (close) {
        closeWindow()
    }

    onActiveChanged: {
        if (active)
            App.input.focusPointerStream(streamId)
    }

    Connections {
        target: App
        enabled: !window.retired

        function onMonitorWindowReady(targetWindow, ready) {
            if (targetWindow !== window)
                return
            window.presentationReady = ready
            if (ready)
                window.show()
            else
                window.closeWindow()
        }

        function onMonitorRemoved(removedStreamId) {
            if (removedStreamId === window.streamId)
                window.closeWindow()
        }

        function onConnectionChanged() {
            if (App.connectionState === "disconnected")
                window.closeWindow()
        }
    }

    VideoSurface {
        id: surface
        objectName: "surface"
        anchors.fill: parent
        streamId: window.streamId
        Component.onCompleted: App.registerSurface(surface)
    }

    SessionInputArea {
        id: inputArea
        objectName: "inputArea"
        x: surface.contentX
        y: surface.contentY
        width: surface.contentWidth
        height: surface.contentHeight
        streamId: window.streamId
    }

    NetworkWarning {
        anchors.top: parent.top
        anchors.topMargin: 16
        anchors.right: parent.right
        anchors.rightMargin: 16
        z: 2
        streamId: window.streamId
    }

    MonitorBackdrop {
        objectName: "backdrop"
        anchors.fill: parent
        streamId: window.streamId
    }

    Shortcut {
        sequence: "F11"
        context: Qt.WindowShortcut
        onActivated: window.toggleFullscreen()
    }
}
