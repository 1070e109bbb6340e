import QtQuick
import QtQuick.Window
import QtTest
import Zorvanesse

// The applications overlay window: the hotkey opens it full screen on the first screen
// and closes it again, a close request only closes the overlay, the window hides when
// another owner takes the input, the hotkey does nothing outside a connected
// applications session, and its toasts show only while it is visible. Under Xvfb
// without a compositing manager the transparent parts draw black; only the behaviour
// is tested.
Item {
    id: scene
    width: 200
    height: 100

    Component {
        id: windowComponent

        AppsOverlayWindow {}
    }

    TestCase {
        name: "AppsOverlayWindow"
        when: windowShown

        property var window: null

        function init() {
            AppMock.reset()
            AppMock.set("sessionMode", "applications")
            AppMock.set("connectionState", "connected")
            window = createTemporaryObject(windowComponent, scene)
            verify(window !== null)
        }

        function overlay() {
            return findChild(window.contentItem, "sessionOverlay")
        }

        function test_attributes() {
            compare(window.objectName, "appsOverlayWindow")
            compare(window.visible, false)
            compare(window.title, "Zorvanesse · Apps")
            compare(window.color, Qt.color("transparent"))
            verify(window.flags & Qt.Tool)
            verify(window.flags & Qt.FramelessWindowHint)
            verify(window.flags & Qt.WindowStaysOnTopHint)
            compare(overlay().applicationsMode, true)
        }

        function test_hotkeyOpensAndCloses() {
            App.input.overlayRequested()
            tryCompare(window, "visible", true)
            tryCompare(window, "visibility", Window.FullScreen)
            compare(window.screen.name, Qt.application.screens[0].name)
            // It covers the screen by its own geometry too (a window manager may refuse
            // full screen to a tool window).
            compare(Qt.rect(window.x, window.y, window.width, window.height),
                    Qt.rect(Qt.application.screens[0].virtualX, Qt.application.screens[0].virtualY,
                            Qt.application.screens[0].width, Qt.application.screens[0].height))
            compare(overlay().opened, true)
            compare(App.input.overlayOwner, overlay())
            App.input.overlayRequested()
            compare(overlay().opened, false)
            compare(App.input.overlayOwner, null)
            tryCompare(window, "visible", false)
        }

        function test_closeRequestOnlyClosesTheOverlay() {
            window.openOverlay()
            tryCompare(window, "visible", true)
            window.close()
            compare(overlay().opened, false)
            tryCompare(window, "visible", false)
            // The window still exists: the next hotkey opens it again.
            App.input.overlayRequested()
            tryCompare(window, "visible", true)
            compare(overlay().opened, true)
        }

        function test_hidesWhenAnotherOwnerTakesTheInput() {
            window.openOverlay()
            tryCompare(window, "visible", true)
            App.input.overlayOwner = scene
            compare(overlay().opened, false)
            tryCompare(window, "visible", false)
            compare(App.input.overlayOwner, scene)
            App.input.overlayOwner = null
        }

        function test_hotkeyOutsideAnApplicationsSession_data() {
            return [
                { tag: "desktop session", mode: "desktop", state: "connected" },
                { tag: "connecting", mode: "applications", state: "connecting" }
            ]
        }

        function test_hotkeyOutsideAnApplicationsSession(data) {
            AppMock.set("sessionMode", data.mode)
            AppMock.set("connectionState", data.state)
            App.input.overlayRequested()
            wait(20)
            compare(window.visible, false)
            compare(overlay().opened, false)
        }

        function test_openSessionShowsTheAppsPage() {
            window.openSession()
            tryCompare(window, "visible", true)
            compare(overlay().currentPage, 1)
            compare(overlay().opened, true)
        }

        // Telemetry keeps arriving while the window is created but not yet shown (a hidden
        // window lays nothing out); showing it then lays out the performance tiles and the
        // network statistics at once.
        function test_telemetryBeforeTheWindowShows() {
            const tile = findChild(window.contentItem, "metricTile0")
            verify(tile !== null)
            AppMock.set("hasVideoFrame", true)
            for (let i = 1; i <= 5; ++i) {
                AppMock.set("rttMs", 10 * i)
                AppMock.set("fps", 30 + i)
                AppMock.set("decodeMs", i)
                AppMock.set("frameDiscardMetrics", [{ reason: "late", count: i }, { reason: "lost", count: 0 }])
                wait(0)
            }
            window.openSession()
            tryCompare(window, "visible", true)
            waitForRendering(window.contentItem)
            compare(findChild(window.contentItem, "metricTile0"), tile, "the tiles are kept")
            compare(findChild(tile, "metricValue").text, "50")
            verify(tile.width > 0)
        }

        function test_toastsOnlyWhileVisible() {
            AppMock.notify("error", "<img src=x> failed")
            const toasts = findChild(window.contentItem, "appsToastStack")
                           || findChild(window, "appsToastStack")
            verify(toasts !== null)
            compare(toasts.visible, false)
            window.openOverlay()
            tryCompare(toasts, "visible", true)
            window.close()
            tryCompare(toasts, "visible", false)
        }
    }
}
