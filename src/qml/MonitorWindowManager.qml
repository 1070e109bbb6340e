pragma Singleton
import QtQml

// Keeps one window per remote monitor of the session. The list holds strong references
// (a window made without a parent is owned by JavaScript and would otherwise be
// collectable); a window leaves it only through retireWindow, which every way of
// closing a monitor window takes, also for a window that was never shown and so never
// emits `closing`.
QtObject {
    id: manager

    property var windows: []
    // Made on first use from the window's file: every file of the module sees this
    // singleton, so naming the window type here would make the two depend on each other.
    property Component windowComponent: null

    function openMonitor(streamId) {
        const alive = []
        for (let i = 0; i < windows.length; ++i) {
            const window = windows[i]
            if (!window)
                continue
            alive.push(window)
            if (window.streamId === streamId) {
                if (window.presentationReady) {
                    window.show()
                    window.raise()
                    window.requestActivate()
                }
                windows = windows.filter(entry => entry !== null)
                return
            }
        }
        if (windowComponent === null)
            windowComponent = Qt.createComponent(Qt.resolvedUrl("windows/MonitorWindow.qml"))
        const window = windowComponent.createObject(null, { streamId: streamId, manager: manager })
        if (window === null) {
            console.error("Could not create monitor window for stream " + streamId)
        } else if (!window.retired) {
            // A window refused at registration has already retired itself.
            alive.push(window)
        }
        windows = alive
    }

    function forgetWindow(window) {
        windows = windows.filter(entry => entry !== null && entry !== window)
    }

    // The one way a monitor window closes: forgotten, its stream unregistered, hidden
    // and destroyed. A second call for the same window does nothing.
    function retireWindow(window) {
        if (!window || window.retired)
            return
        window.retired = true
        forgetWindow(window)
        App.unregisterMonitorWindow(window.streamId)
        window.visible = false
        // Destroyed once control is back in the event loop: a window refused while it
        // is still being created cannot be destroyed yet. One closure per window, so
        // every deferred destruction runs.
        const retired = window
        Qt.callLater(function () { retired.destroy() })
    }
}
