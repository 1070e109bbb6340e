import QtQuick
import QtTest
import Zorvanesse

// The network warning badge: it asks the controller on its signals and polls while
// connected, shows amber for loss and red for recovery, fades (or not, under reduced
// motion) and lets the pointer through to the video beneath.
Item {
    id: scene
    width: 300
    height: 200

    Rectangle {
        id: video
        width: 300
        height: 200
        color: "#101418"

        MouseArea {
            id: videoInput
            anchors.fill: parent
            property int clicks: 0
            property int wheels: 0
            onClicked: ++clicks
            onWheel: ++wheels
        }
    }

    Component {
        id: badgeComponent

        NetworkWarning {
            x: 200
            y: 40
            z: 2
        }
    }

    TestCase {
        name: "NetworkWarning"
        when: windowShown

        function colour(actual, expected, what) {
            verify(Qt.colorEqual(actual, expected), what + ": " + actual + " instead of " + expected)
        }

        function init() {
            AppMock.reset()
            // Keys pass the shortcut map first (Escape closes popups there), which
            // wants the test window to be the focus window.
            scene.Window.window.requestActivate()
            tryCompare(scene.Window.window, "active", true)
            videoInput.clicks = 0
            videoInput.wheels = 0
        }

        function connect() {
            AppMock.set("connectionState", "connected")
        }

        function test_levels_data() {
            return [
                { tag: "no warning", level: 0, shown: false, tint: "#edc35f", name: "Sustained network packet loss" },
                { tag: "packet loss", level: 1, shown: true, tint: "#edc35f", name: "Sustained network packet loss" },
                { tag: "recovery", level: 2, shown: true, tint: "#f07881", name: "Network recovery required" }
            ]
        }

        function test_levels(data) {
            AppMock.set("reducedMotion", true)
            connect()
            AppMock.setWarningLevel(3, data.level)
            const badge = createTemporaryObject(badgeComponent, scene, { streamId: 3 })
            compare(badge.level, data.level)
            compare(badge.visible, data.shown)
            colour(findChild(badge, "wifiIcon").tint, data.tint, "wifi")
            colour(findChild(badge, "alertIcon").tint, data.tint, "alert")
            compare(badge.Accessible.name, data.name)
            compare(badge.Accessible.role, Accessible.StaticText)
            compare(badge.width, 28)
        }

        function test_nothingOutsideConnected() {
            AppMock.setWarningLevel(0, 2)
            const badge = createTemporaryObject(badgeComponent, scene, { streamId: 0 })
            compare(badge.level, 0)
            compare(findChild(badge, "pollTimer").running, false)
            AppMock.set("connectionState", "connecting")
            compare(badge.level, 0)
            connect()
            compare(badge.level, 2, "connectionChanged refreshes")
            verify(findChild(badge, "pollTimer").running)
            AppMock.set("connectionState", "disconnected")
            compare(badge.level, 0)
            compare(findChild(badge, "pollTimer").running, false)
        }

        function test_lapseIsPolledWithoutSignal() {
            AppMock.set("reducedMotion", true)
            connect()
            AppMock.setWarningLevel(1, 1)
            const badge = createTemporaryObject(badgeComponent, scene, { streamId: 1 })
            compare(badge.level, 1)
            AppMock.setWarningLevel(1, 0)
            compare(badge.level, 1, "no signal yet")
            tryCompare(badge, "level", 0, 2000)
            tryCompare(badge, "visible", false)
        }

        function test_healthSignalAndStreamChangeRefresh() {
            connect()
            AppMock.setWarningLevel(1, 1)
            AppMock.setWarningLevel(2, 2)
            const badge = createTemporaryObject(badgeComponent, scene, { streamId: 1 })
            compare(badge.level, 1)
            badge.streamId = 2
            compare(badge.level, 2, "a new stream is read at once")
            AppMock.setWarningLevel(2, 1)
            AppMock.emitSignal("networkHealthChanged")
            compare(badge.level, 1)
        }

        function test_fades_data() {
            return [{ tag: "fades", reduced: false }, { tag: "reduced motion", reduced: true }]
        }

        function test_fades(data) {
            AppMock.set("reducedMotion", data.reduced)
            connect()
            const badge = createTemporaryObject(badgeComponent, scene, { streamId: 5 })
            compare(badge.opacity, 0)
            AppMock.setWarningLevel(5, 1)
            AppMock.emitSignal("networkHealthChanged")
            if (data.reduced)
                compare(badge.opacity, 1)
            else
                verify(badge.opacity < 1, "fading in")
            tryCompare(badge, "opacity", 1)
            // 1 to 2: red at once, no fade.
            AppMock.setWarningLevel(5, 2)
            AppMock.emitSignal("networkHealthChanged")
            compare(badge.opacity, 1)
            colour(findChild(badge, "wifiIcon").tint, "#f07881", "red at once")
            // 2 to 0: amber at once while the opacity falls.
            AppMock.setWarningLevel(5, 0)
            AppMock.emitSignal("networkHealthChanged")
            colour(findChild(badge, "wifiIcon").tint, "#edc35f", "amber at once")
            if (data.reduced) {
                compare(badge.visible, false)
            } else {
                verify(badge.visible && badge.opacity > 0, "fading out")
                tryCompare(badge, "visible", false)
            }
        }

        function test_pointerPassesThrough() {
            connect()
            AppMock.setWarningLevel(0, 2)
            const badge = createTemporaryObject(badgeComponent, scene, { streamId: 0 })
            tryCompare(badge, "opacity", 1)
            mouseClick(badge, 14, 14)
            compare(videoInput.clicks, 1)
            mouseWheel(badge, 14, 14, 0, -120)
            compare(videoInput.wheels, 1)
        }

        function test_pixelColours_data() {
            return [{ tag: "amber", level: 1, r: 0xed, g: 0xc3, b: 0x5f },
                    { tag: "red", level: 2, r: 0xf0, g: 0x78, b: 0x81 }]
        }

        // The colour is the warning: the wifi arcs are drawn in the level's tint.
        function test_pixelColours(data) {
            AppMock.set("reducedMotion", true)
            connect()
            AppMock.setWarningLevel(0, data.level)
            const badge = createTemporaryObject(badgeComponent, scene, { streamId: 0, x: 0, y: 0 })
            tryCompare(findChild(findChild(badge, "wifiIcon"), "iconImage"), "status", Image.Ready)
            waitForRendering(badge)
            const shot = grabImage(badge)
            shot.save(TestOutputDir + "/network-warning-" + data.tag + ".png")
            let tinted = 0
            for (let x = 0; x < shot.width; ++x) {
                for (let y = 0; y < shot.height; ++y) {
                    const p = shot.pixel(x, y)
                    if (Math.abs(p.r * 255 - data.r) < 6 && Math.abs(p.g * 255 - data.g) < 6
                            && Math.abs(p.b * 255 - data.b) < 6)
                        ++tinted
                }
            }
            verify(tinted > 20, tinted + " pixels in the tint")
            // The dark disc under the alert icon, inside the icon's circle.
            const disc = shot.pixel(19, 19)
            verify(Math.abs(disc.r * 255 - 0x30) < 8 && Math.abs(disc.g * 255 - 0x34) < 8
                   && Math.abs(disc.b * 255 - 0x3b) < 8, "disc " + disc)
        }
    }
}
