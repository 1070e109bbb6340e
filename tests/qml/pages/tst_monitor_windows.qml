import QtQuick
import QtQuick.Window
import QtTest
import Zorvanesse

// Monitor windows and their manager: one window per stream, hidden until the renderer
// is ready, raised when asked again; every way of closing (refused registration,
// renderer failure, display removed, disconnect, the user, never shown) unregisters the
// stream and leaves the manager's list; pointer forwarding with the window's stream,
// the dimming backdrop and the suspension reset.
Item {
    id: scene
    width: 200
    height: 100

    TestCase {
        name: "MonitorWindows"
        when: windowShown

        function init() {
            AppMock.reset()
            AppMock.set("connectionState", "connected")
        }

        function cleanup() {
            AppMock.set("connectionState", "disconnected")
            tryVerify(() => MonitorWindowManager.windows.length === 0, 5000, "windows: " + MonitorWindowManager.windows.length)
        }

        function calls(name) {
            return AppMock.calls().filter(call => call.name === name)
        }

        function unregistered() {
            return calls("unregisterMonitorWindow").map(call => call.args[0])
        }

        function windowOf(streamId) {
            const list = MonitorWindowManager.windows.filter(w => w && w.streamId === streamId)
            return list.length === 1 ? list[0] : null
        }

        function test_oneWindowPerStreamUntilReady() {
            MonitorWindowManager.openMonitor(3)
            MonitorWindowManager.openMonitor(3)
            compare(MonitorWindowManager.windows.length, 1)
            compare(calls("registerWindow").length, 1)
            const window = windowOf(3)
            compare(window.visible, false)
            compare(window.title, "Zorvanesse · Monitor 3")
            compare(window.color, Qt.color("#111012"))
            compare([window.width, window.height, window.minimumWidth, window.minimumHeight], [1100, 700, 720, 580])
            App.monitorWindowReady(window, true)
            tryCompare(window, "visible", true)
            compare(window.presentationReady, true)
            window.hide()
            MonitorWindowManager.openMonitor(3)
            tryCompare(window, "visible", true)
            compare(MonitorWindowManager.windows.length, 1)
        }

        // The manager's list keeps the windows alive: a collection leaves a waiting
        // window in place, and it still opens when its renderer is ready.
        function test_waitingWindowSurvivesGarbageCollection() {
            MonitorWindowManager.openMonitor(6)
            gc()
            wait(10)
            gc()
            const window = windowOf(6)
            verify(window !== null)
            App.monitorWindowReady(window, true)
            tryCompare(window, "visible", true)
        }

        function test_readinessForAnotherWindowIsIgnored() {
            MonitorWindowManager.openMonitor(1)
            MonitorWindowManager.openMonitor(2)
            App.monitorWindowReady(windowOf(2), true)
            tryCompare(windowOf(2), "visible", true)
            compare(windowOf(1).visible, false)
            compare(windowOf(1).presentationReady, false)
        }

        function test_refusedRegistrationRetiresAtOnce() {
            AppMock.setRegisterWindowResult(false)
            MonitorWindowManager.openMonitor(5)
            compare(MonitorWindowManager.windows.length, 0)
            compare(unregistered(), [5])
            AppMock.setRegisterWindowResult(true)
            MonitorWindowManager.openMonitor(5)
            compare(MonitorWindowManager.windows.length, 1)
            compare(calls("registerWindow").length, 2)
        }

        function test_rendererFailureRetiresTheWaitingWindow() {
            MonitorWindowManager.openMonitor(4)
            App.monitorWindowReady(windowOf(4), false)
            compare(MonitorWindowManager.windows.length, 0)
            compare(unregistered(), [4])
            // A later request makes a fresh window.
            MonitorWindowManager.openMonitor(4)
            compare(MonitorWindowManager.windows.length, 1)
        }

        function test_removalClosesOnlyItsStream() {
            MonitorWindowManager.openMonitor(1)
            MonitorWindowManager.openMonitor(2)
            App.monitorWindowReady(windowOf(2), true)
            App.monitorRemoved(2)
            compare(unregistered(), [2])
            compare(MonitorWindowManager.windows.map(w => w.streamId), [1])
        }

        function test_disconnectClosesShownAndWaiting() {
            MonitorWindowManager.openMonitor(1)
            MonitorWindowManager.openMonitor(2)
            App.monitorWindowReady(windowOf(1), true)
            tryCompare(windowOf(1), "visible", true)
            AppMock.set("connectionState", "disconnected")
            compare(MonitorWindowManager.windows.length, 0)
            compare(unregistered().sort(), [1, 2])
        }

        function test_userCloseAndNeverShownClose() {
            MonitorWindowManager.openMonitor(1)
            MonitorWindowManager.openMonitor(2)
            const shown = windowOf(1)
            App.monitorWindowReady(shown, true)
            tryCompare(shown, "visible", true)
            shown.close()
            compare(unregistered(), [1])
            // A window that never had a native window closes the same way.
            windowOf(2).closeWindow()
            compare(unregistered(), [1, 2])
            compare(MonitorWindowManager.windows.length, 0)
            // A second close of a retired window does nothing more.
            MonitorWindowManager.retireWindow(shown)
            compare(unregistered(), [1, 2])
        }

        function test_pointerBackdropAndSuspension() {
            MonitorWindowManager.openMonitor(2)
            const window = windowOf(2)
            App.monitorWindowReady(window, true)
            tryCompare(window, "visible", true)
            waitForRendering(window.contentItem)
            const area = findChild(window.contentItem, "inputArea")
            verify(area !== null)
            AppMock.clearCalls()
            mousePress(area, 50, 60, Qt.LeftButton)
            const press = calls("absolutePointer")[calls("absolutePointer").length - 1].args
            compare(press.slice(0, 7), [2, 50, 60, 1100, 700, 1, 1])
            compare(window.pointerButtons, 1)
            mouseRelease(area, 50, 60, Qt.LeftButton)
            mousePress(area, 50, 60, Qt.LeftButton)
            const backdrop = findChild(window.contentItem, "backdrop")
            App.input.overlayOwner = scene
            compare(window.pointerButtons, 0)
            compare(area.enabled, false)
            tryCompare(backdrop, "opacity", 1)
            App.input.overlayOwner = null
            mouseRelease(area, 50, 60, Qt.LeftButton)
            compare(area.enabled, true)
        }

        function test_fullscreenToggle() {
            MonitorWindowManager.openMonitor(1)
            const window = windowOf(1)
            App.monitorWindowReady(window, true)
            tryCompare(window, "visible", true)
            window.toggleFullscreen()
            tryCompare(window, "visibility", Window.FullScreen)
            compare(window.previousVisibility, Window.Windowed)
            window.toggleFullscreen()
            tryCompare(window, "visibility", Window.Windowed)
        }
    }
}
