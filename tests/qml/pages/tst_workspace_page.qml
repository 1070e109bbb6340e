import QtQuick
import QtQuick.Window
import QtTest
import Zorvanesse

// The workspace page: its texts before and after the first frame, the pointer area on
// the displayed picture, button masks, relative mode, wheel, suspension, the overlay and
// its resumption, F11, auto-resize in device pixels, and monitor windows for further
// displays. Writes a screenshot.
Item {
    id: scene
    width: 1060
    height: 680

    Component {
        id: pageComponent

        WorkspacePage {}
    }

    TestCase {
        name: "WorkspacePage"
        when: windowShown

        property var page: null

        function init() {
            AppMock.reset()
            AppMock.set("page", "workspace")
            AppMock.set("connectionState", "connected")
            AppMock.set("primaryStreamId", 0)
            scene.width = 1060
            scene.height = 680
            page = createTemporaryObject(pageComponent, scene)
            verify(page !== null)
            waitForRendering(page)
        }

        function cleanup() {
            // Monitor windows close on the disconnect, as in a session's end.
            AppMock.set("connectionState", "disconnected")
            tryVerify(() => MonitorWindowManager.windows.length === 0, 5000, "windows: " + MonitorWindowManager.windows.length)
            const window = scene.Window.window
            if (window.visibility === Window.FullScreen)
                window.showNormal()
        }

        function child(name) {
            const item = findChild(page, name)
            verify(item !== null, "no element " + name)
            return item
        }

        function calls(name) {
            return AppMock.calls().filter(call => call.name === name)
        }

        function lastArgs(name) {
            const list = calls(name)
            verify(list.length > 0, "no call of " + name)
            return list[list.length - 1].args
        }

        function test_waitingAndFrameRate() {
            compare(child("waitingText").visible, true)
            compare(child("waitingText").text, "Waiting for the first frame")
            compare(child("frameRate").visible, false)
            AppMock.set("hasVideoFrame", true)
            AppMock.set("fps", 59.6)
            compare(child("waitingText").visible, false)
            compare(child("frameRate").visible, false, "hidden while the surface presents pixel frames")
            child("primarySurface").setPixelMode(false)
            compare(child("frameRate").visible, true)
            compare(child("frameRate").text, "60 FPS")
            compare(calls("registerSurface").length, 1)
            compare(lastArgs("registerSurface")[0], child("primarySurface"))
        }

        function test_inputAreaCoversThePicture() {
            const area = child("inputArea")
            compare([area.x, area.y, area.width, area.height], [0, 0, 1060, 680])
            child("primarySurface").setFrameSize(1920, 1080)
            const height = 1080 * 1060 / 1920
            compare(area.x, 0)
            fuzzyCompare(area.y, (680 - height) / 2, 0.01)
            compare(area.width, 1060)
            fuzzyCompare(area.height, height, 0.01)
        }

        function test_buttonMasks() {
            AppMock.set("primaryStreamId", 7)
            const area = child("inputArea")
            mousePress(area, 100, 50, Qt.RightButton)
            compare(lastArgs("absolutePointer").slice(0, 7), [7, 100, 50, 1060, 680, 2, 2])
            mouseRelease(area, 100, 50, Qt.RightButton)
            compare(lastArgs("absolutePointer").slice(5, 7), [0, 2])
            // Qt Quick Test's events carry only their own button, so the held-buttons
            // masks of overlapping presses are given to the area's step directly.
            const steps = [[2, [2, 2]], [3, [3, 1]], [1, [1, 2]], [0, [0, 1]]]
            for (const [held, expected] of steps) {
                area.sendButtons({ buttons: held, x: 10, y: 20 })
                compare(lastArgs("absolutePointer").slice(5, 7), expected, "held " + held)
            }
            compare(page.pointerButtons, 0)
            // A sixth button is masked away.
            mousePress(area, 100, 50, Qt.TaskButton)
            compare(lastArgs("absolutePointer").slice(5, 7), [0, 0])
            mouseRelease(area, 100, 50, Qt.TaskButton)
            verify(area.activeFocus, "a press gives the area the focus")
        }

        function test_motionWheelAndLetterbox() {
            child("primarySurface").setFrameSize(1920, 1080)
            const area = child("inputArea")
            // The bar above the picture is outside the remote display.
            mouseMove(page, 30, 5)
            tryCompare(area, "containsMouse", false)
            AppMock.clearCalls()
            mouseMove(area, 30, 40)
            tryCompare(area, "containsMouse", true)
            compare(lastArgs("setPointerActive"), [0, true, true])
            mouseMove(area, 36, 50)
            tryVerify(() => calls("absolutePointer").length > 0)
            const move = lastArgs("absolutePointer")
            compare(move[1], 36)
            fuzzyCompare(move[2], 50, 0.5)
            compare([move[3], move[5], move[6]], [1060, 0, 0])
            fuzzyCompare(move[4], area.height, 0.01)
            mouseWheel(area, 30, 40, 0, 120)
            compare(lastArgs("absolutePointer").slice(7), [120, 0])
            mouseWheel(area, 30, 40, -120, 0)
            compare(lastArgs("absolutePointer").slice(7), [0, -120])
            const moves = calls("absolutePointer").length
            mouseMove(page, 30, 5)
            tryCompare(area, "containsMouse", false)
            compare(lastArgs("setPointerActive"), [0, false, true])
            compare(calls("absolutePointer").length, moves, "nothing forwarded from the bar")
        }

        function test_relativeMode() {
            AppMock.setRelativeMode(true)
            const area = child("inputArea")
            compare(area.cursorShape, Qt.BlankCursor)
            AppMock.clearCalls()
            mouseMove(area, 10, 10)
            mouseMove(area, 20, 20)
            compare(calls("absolutePointer").length, 0)
            mousePress(area, 20, 20, Qt.LeftButton)
            compare(lastArgs("relativeButtons"), [1, 1, 0, 0])
            mouseWheel(area, 20, 20, 0, 120, Qt.LeftButton)
            compare(lastArgs("relativeButtons"), [1, 0, 120, 0])
            mouseRelease(area, 20, 20, Qt.LeftButton)
            compare(lastArgs("relativeButtons"), [0, 1, 0, 0])
            compare(calls("absolutePointer").length, 0)
        }

        function test_suspensionDisablesAndForgetsButtons() {
            const area = child("inputArea")
            mousePress(area, 10, 10, Qt.LeftButton)
            compare(page.pointerButtons, 1)
            App.input.overlayOwner = scene
            compare(area.enabled, false)
            compare(page.pointerButtons, 0)
            mouseRelease(area, 10, 10, Qt.LeftButton)
            App.input.overlayOwner = null
            compare(area.enabled, true)
        }

        function test_overlayHotkeyAndResume() {
            const overlay = child("sessionOverlay")
            App.input.overlayRequested()
            compare(overlay.opened, false, "no overlay before the first frame")
            AppMock.set("hasVideoFrame", true)
            App.input.overlayRequested()
            compare(overlay.opened, true)
            compare(App.input.overlayOwner, overlay)
            compare(child("inputArea").enabled, false)
            keyClick(Qt.Key_Escape)
            compare(overlay.opened, false)
            compare(App.input.overlayOwner, null)
            verify(child("inputArea").activeFocus, "the area has the focus again")
            compare(page.pointerButtons, 0)
        }

        function test_overlayOpenMonitorSignal() {
            child("sessionOverlay").openMonitor(2)
            compare(MonitorWindowManager.windows.length, 1)
            compare(MonitorWindowManager.windows[0].streamId, 2)
        }

        function test_fullscreen() {
            const window = scene.Window.window
            const area = child("inputArea")
            keyClick(Qt.Key_F11)
            tryCompare(window, "visibility", Window.FullScreen)
            compare(page.previousVisibility, Window.Windowed)
            verify(area.activeFocus)
            keyClick(Qt.Key_F11)
            tryCompare(window, "visibility", Window.Windowed)
            // F11 while the overlay is open keeps the focus on the overlay.
            AppMock.set("hasVideoFrame", true)
            const overlay = child("sessionOverlay")
            overlay.openOverlay()
            page.toggleFullscreen()
            tryCompare(window, "visibility", Window.FullScreen)
            verify(overlay.activeFocus)
            overlay.closeOverlay()
            // A disconnect leaves full screen before the host picker shows.
            AppMock.set("connectionState", "disconnected")
            tryCompare(window, "visibility", Window.Windowed)
        }

        function test_autoResizeInDevicePixels() {
            page.pixelRatio = 1.5
            scene.width = 1000
            scene.height = 600
            AppMock.clearCalls()
            scene.width = 1060
            compare(lastArgs("scheduleAutoResize"), [1590, 900])
            scene.height = 680
            compare(lastArgs("scheduleAutoResize"), [1590, 1020])
        }

        function test_monitorWindowsForFurtherDisplays() {
            page.destroy()
            AppMock.setMonitors([
                { streamId: 0, primary: true, pixelWidth: 1920, pixelHeight: 1080 },
                { streamId: 1, primary: false, pixelWidth: 1280, pixelHeight: 720 },
                { streamId: 2, primary: false, pixelWidth: 1280, pixelHeight: 720 }
            ])
            AppMock.clearCalls()
            page = createTemporaryObject(pageComponent, scene)
            tryVerify(() => MonitorWindowManager.windows.length === 2, 5000, "windows: " + MonitorWindowManager.windows.length)
            compare(MonitorWindowManager.windows.map(w => w.streamId), [1, 2])
            App.monitorAvailable(2)
            App.monitorAvailable(3)
            tryVerify(() => MonitorWindowManager.windows.length === 3, 5000, "windows: " + MonitorWindowManager.windows.length)
            compare(calls("registerWindow").map(call => call.args[1]), [1, 2, 3])
        }

        function test_screenshot() {
            AppMock.set("hasVideoFrame", true)
            AppMock.set("fps", 60)
            child("primarySurface").setPixelMode(false)
            waitForRendering(page)
            grabImage(page).save(TestOutputDir + "/page-workspace.png")
        }
    }
}
