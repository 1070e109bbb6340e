import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The overlay element: clock, route and status texts, header layout by width, the
// one-second sampler and its histories, opening and closing with input ownership,
// Escape, the hotkey by mode, and the input shield over the session.
Item {
    id: scene
    width: 1280
    height: 760

    property int sessionClicks: 0
    property int sessionWheels: 0

    // Stands for the session view under the overlay.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onPressed: scene.sessionClicks += 1
        onWheel: scene.sessionWheels += 1
    }

    Component {
        id: overlayComponent

        SessionOverlay {
            anchors.fill: parent
        }
    }

    Component {
        id: ownerComponent

        QtObject {}
    }

    SignalSpy {
        id: resumedSpy
        signalName: "resumed"
    }

    TestCase {
        name: "OverlayShell"
        when: windowShown

        function init() {
            AppMock.reset()
            AppMock.set("reducedMotion", true)
            scene.sessionClicks = 0
            scene.sessionWheels = 0
            scene.width = 1280
            scene.Window.window.requestActivate()
            tryCompare(scene.Window.window, "active", true)
        }

        function make(props) {
            const overlay = createTemporaryObject(overlayComponent, scene, props || {})
            resumedSpy.clear()
            resumedSpy.target = overlay
            return overlay
        }

        function test_clock_data() {
            return [
                { tag: "0", seconds: 0, text: "00:00:00" },
                { tag: "59", seconds: 59, text: "00:00:59" },
                { tag: "3661", seconds: 3661, text: "01:01:01" },
                { tag: "86399", seconds: 86399, text: "23:59:59" },
                { tag: "360000", seconds: 360000, text: "100:00:00" }
            ]
        }

        function test_clock(data) {
            const overlay = make()
            AppMock.set("sessionSeconds", data.seconds)
            compare(overlay.clockText, data.text)
            compare(findChild(overlay, "sessionClock").text, data.text)
        }

        function test_route_data() {
            return [
                { tag: "empty", label: "", route: "Negotiating route" },
                { tag: "relay", label: "Relay", route: "Relay" },
                { tag: "direct", label: "Direct", route: "Direct" }
            ]
        }

        function test_route(data) {
            AppMock.set("routeLabel", data.label)
            const overlay = make()
            compare(overlay.route, data.route)
            compare(findChild(overlay, "routeText").text, data.route)
        }

        function test_statusLine() {
            const overlay = make()
            compare(findChild(overlay, "statusLine").text, "— ms · Awaiting telemetry")
            AppMock.set("rttMs", 23.6)
            AppMock.set("fecRepair", { total: 400, lost: 1, lossPercent: 0.25 })
            compare(findChild(overlay, "statusLine").text, "24 ms · 0.25% AU loss")
        }

        function test_headerByWidth() {
            const overlay = make()
            overlay.openOverlay()
            const column = findChild(overlay, "backToSession")
            const capsule = findChild(overlay, "headerCapsule")
            scene.width = 1279
            compare(column.visible, false)
            scene.width = 1280
            compare(column.visible, true)
            scene.width = 600
            compare(capsule.width, 470)
            scene.width = 1000
            compare(capsule.width, 490)
        }

        function test_pagesAndTabs() {
            const overlay = make()
            overlay.openOverlay()
            compare(overlay.pages, ["Session", "Topology", "Network"])
            verify(findChild(overlay, "fullscreenButton").visible)
            const apps = make({ applicationsMode: true })
            apps.openOverlay()
            compare(apps.pages, ["Session", "Apps", "Network"])
            compare(findChild(apps, "fullscreenButton").visible, false)
            compare(findChild(apps, "overlayTab1").text, "Apps")
        }

        function test_samplerHistories() {
            AppMock.set("connectionState", "connected")
            const overlay = make()
            const sampler = findChild(overlay, "sampler")
            verify(sampler.running)
            compare(sampler.interval, 1000)
            AppMock.set("rttMs", -1)
            sampler.triggered()
            compare(overlay.pingHistory, [-1])
            compare(overlay.frameHistory, [], "no frame yet: only the latency grows")
            AppMock.set("hasVideoFrame", true)
            AppMock.set("encodeMs", 3)
            AppMock.set("decodeMs", 2)
            for (let i = 0; i < 61; ++i) {
                AppMock.set("rttMs", i)
                sampler.triggered()
            }
            compare(overlay.pingHistory.length, 60)
            compare(overlay.pingHistory[0], 1, "the oldest samples are gone")
            compare(overlay.pingHistory[59], 60)
            compare(overlay.frameHistory.length, 60)
            compare(overlay.frameHistory[59], 5)
            // A route update keeps the histories; a disconnect empties them.
            AppMock.set("routeLabel", "Relay")
            compare(overlay.pingHistory.length, 60)
            AppMock.set("connectionState", "disconnected")
            compare(overlay.pingHistory, [])
            compare(overlay.frameHistory, [])
            compare(sampler.running, false)
        }

        function test_samplerFollowsMode() {
            AppMock.set("connectionState", "connected")
            AppMock.set("sessionMode", "applications")
            const desktop = make()
            const apps = make({ applicationsMode: true })
            compare(findChild(desktop, "sampler").running, false)
            verify(findChild(apps, "sampler").running)
            AppMock.set("sessionMode", "desktop")
            verify(findChild(desktop, "sampler").running)
            compare(findChild(apps, "sampler").running, false)
        }

        function test_openCloseOwnership() {
            const overlay = make()
            compare(overlay.visible, false)
            compare(overlay.enabled, false)
            overlay.openOverlay()
            compare(App.input.overlayOwner, overlay)
            verify(overlay.opened)
            verify(overlay.visible)
            verify(overlay.activeFocus)
            compare(overlay.opacity, 1, "no fade with reduced motion")
            overlay.closeOverlay()
            compare(overlay.opened, false)
            compare(App.input.overlayOwner, null)
            compare(resumedSpy.count, 1)
            compare(overlay.visible, false)
            overlay.closeOverlay()
            compare(resumedSpy.count, 1, "no second resumed()")
        }

        function test_otherOwnerClosesWithoutResumed() {
            const overlay = make()
            overlay.openOverlay()
            const other = createTemporaryObject(ownerComponent, scene)
            App.input.overlayOwner = other
            compare(overlay.opened, false)
            compare(App.input.overlayOwner, other)
            compare(resumedSpy.count, 0)
        }

        function test_destroyWhileOpen() {
            const overlay = make()
            overlay.openOverlay()
            overlay.destroy()
            tryCompare(App.input, "overlayOwner", null)
            compare(resumedSpy.count, 0)
        }

        function test_escape() {
            const overlay = make()
            overlay.openOverlay()
            overlay.detail = "unknown"
            keyClick(Qt.Key_Escape)
            compare(overlay.detail, "")
            verify(overlay.opened, "Escape with a detail only goes back")
            keyClick(Qt.Key_Escape)
            compare(overlay.opened, false)
            compare(resumedSpy.count, 1)
        }

        function test_hotkey() {
            const overlay = make()
            AppMock.emitOn("input", "overlayRequested")
            compare(overlay.opened, false, "before the first frame the hotkey does nothing")
            AppMock.set("hasVideoFrame", true)
            AppMock.emitOn("input", "overlayRequested")
            verify(overlay.opened)
            AppMock.emitOn("input", "overlayRequested")
            compare(overlay.opened, false)
            const apps = make({ applicationsMode: true })
            AppMock.emitOn("input", "overlayRequested")
            compare(apps.opened, false, "the applications window handles the hotkey")
        }

        function test_shieldsTheSession() {
            const overlay = make()
            overlay.openOverlay()
            // The empty band between the tab row and the stage's content.
            mouseClick(scene, 5, scene.height / 2)
            mouseClick(scene, 5, scene.height / 2, Qt.RightButton)
            mouseWheel(scene, 5, scene.height / 2, 0, -120)
            compare(scene.sessionClicks, 0)
            compare(scene.sessionWheels, 0)
            overlay.closeOverlay()
            mouseClick(scene, 5, scene.height / 2)
            compare(scene.sessionClicks, 1, "a closed overlay lets the pointer through")
        }

        function test_fadeWithMotion() {
            AppMock.set("reducedMotion", false)
            const overlay = make()
            overlay.openOverlay()
            verify(overlay.opacity < 1, "the fade starts from 0")
            tryCompare(overlay, "opacity", 1)
            overlay.closeOverlay()
            verify(overlay.visible, "visible while fading out")
            tryCompare(overlay, "visible", false)
        }

        function test_closeButtonAndTabs() {
            const overlay = make()
            overlay.openOverlay()
            mouseClick(findChild(overlay, "overlayTab2"))
            compare(findChild(overlay, "overlayPages").currentIndex, 2)
            mouseClick(findChild(overlay, "closeOverlay"))
            compare(overlay.opened, false)
            overlay.openOverlay()
            compare(findChild(overlay, "overlayPages").currentIndex, 2, "the page survives closing")
        }
    }
}
