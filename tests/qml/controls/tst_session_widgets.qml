import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// Session badges and backdrop, overlay card and telemetry graph: vendor by encoder
// text, the hint's expiry and overlay hiding, the backdrop's lookup and veil, card
// states, and the graph's drawing checked by pixels.
Item {
    id: scene
    width: 760
    height: 560

    Component {
        id: badgeComponent

        EncoderBadge {
            width: 190
        }
    }

    Component {
        id: hintComponent

        SessionHint {}
    }

    Component {
        id: backdropComponent

        MonitorBackdrop {
            width: 400
            height: 200
        }
    }

    Component {
        id: cardComponent

        OverlayCard {
            width: 220
            height: 150
            heading: "Display"
            value: "2560 × 1440"
            detail: "60 Hz · H.265\n20 Mbps"
        }
    }

    Component {
        id: graphComponent

        TelemetryGraph {
            width: 200
            height: 60
        }
    }

    Component {
        id: ownerComponent

        QtObject {}
    }

    function monitor(streamId, width, height, fps, mbps) {
        return { streamId: streamId, pixelWidth: width, pixelHeight: height, fps: fps, bitrateMbps: mbps }
    }

    TestCase {
        name: "SessionWidgets"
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
        }

        function test_encoderVendor_data() {
            return [
                { tag: "nvidia", backend: "NVIDIA NVENC", vendor: "nvidia" },
                { tag: "amd", backend: "AMD AMF", vendor: "amd" },
                { tag: "intel", backend: "Intel QSV", vendor: "intel" },
                { tag: "media foundation", backend: "Media Foundation (software)", vendor: "" },
                { tag: "openh264", backend: "OpenH264 (software)", vendor: "" },
                { tag: "waiting", backend: "Waiting for frame", vendor: "" },
                { tag: "AMD before Intel", backend: "Intel AMD", vendor: "amd" },
                { tag: "case-sensitive", backend: "nvidia nvenc", vendor: "" }
            ]
        }

        function test_encoderVendor(data) {
            AppMock.set("encoderBackend", data.backend)
            const badge = createTemporaryObject(badgeComponent, scene)
            compare(badge.vendor, data.vendor)
            const logo = findChild(badge, "vendorLogo")
            compare(logo.visible, data.vendor !== "")
            compare(String(logo.source), data.vendor === "" ? "" : "qrc:/assets/assets/icons/vendors/" + data.vendor + ".svg")
            if (data.vendor !== "")
                tryCompare(logo, "status", Image.Ready)
            const text = findChild(badge, "backendText")
            compare(text.text, data.backend)
            compare(text.textFormat, Text.PlainText)
            if (data.vendor === "")
                compare(text.x, 0, "no gap for a missing logo")
        }

        function test_encoderFollowsTelemetry() {
            const badge = createTemporaryObject(badgeComponent, scene)
            compare(badge.backend, "Waiting for frame")
            AppMock.set("encoderBackend", "NVIDIA NVENC")
            compare(badge.vendor, "nvidia")
        }

        function test_hintExpiresAfterVideo() {
            AppMock.set("reducedMotion", true)
            const hint = createTemporaryObject(hintComponent, scene)
            const timer = findChild(hint, "expiryTimer")
            compare(hint.visible, true)
            compare(timer.running, false, "no video: the hint stays")
            compare(timer.interval, 5000)
            AppMock.set("hasVideoFrame", true)
            verify(timer.running)
            // The video stops: the count starts again from the full interval.
            AppMock.set("hasVideoFrame", false)
            compare(timer.running, false)
            AppMock.set("hasVideoFrame", true)
            verify(timer.running)
            timer.interval = 50
            timer.restart()
            tryCompare(hint, "expired", true)
            compare(hint.visible, false)
            AppMock.set("hasVideoFrame", false)
            AppMock.set("hasVideoFrame", true)
            compare(hint.visible, false, "gone for good")
            compare(timer.running, false)
        }

        function test_hintHidesWhileOverlayOpen_data() {
            return [{ tag: "fades", reduced: false }, { tag: "reduced motion", reduced: true }]
        }

        function test_hintHidesWhileOverlayOpen(data) {
            AppMock.set("reducedMotion", data.reduced)
            AppMock.set("hasVideoFrame", true)
            const hint = createTemporaryObject(hintComponent, scene)
            const timer = findChild(hint, "expiryTimer")
            hint.overlayOpen = true
            if (data.reduced)
                compare(hint.visible, false)
            else
                verify(hint.visible && hint.opacity > 0, "fading out")
            tryCompare(hint, "visible", false)
            verify(timer.running, "the 5 s keep running while the overlay is open")
            hint.overlayOpen = false
            tryCompare(hint, "opacity", 1)
            compare(hint.objectName, "sessionHint")
            compare(hint.height, 26)
        }

        function test_backdropLookupAndNumbering() {
            AppMock.set("reducedMotion", true)
            AppMock.setMonitors([monitor(0, 1920, 1080, 60, 20), monitor(4, 2560, 1440, 144, 35)])
            const backdrop = createTemporaryObject(backdropComponent, scene, { streamId: 4 })
            compare(backdrop.displayInfo.number, 2)
            compare(findChild(backdrop, "sizeLine").text, "2560 × 1440  #2")
            compare(findChild(backdrop, "rateLine").text, "144 Hz · 35 Mbps")
            AppMock.removeMonitor(0)
            compare(findChild(backdrop, "sizeLine").text, "2560 × 1440  #1", "renumbered")
            AppMock.insertMonitor(0, monitor(7, 1280, 720, 30, 5))
            compare(backdrop.displayInfo.number, 2)
            backdrop.streamId = 9
            compare(backdrop.displayInfo, null)
            compare(findChild(backdrop, "sizeLine").text, "")
            compare(findChild(backdrop, "rateLine").text, "")
            AppMock.setMonitors([monitor(9, 800, 600, 50, 1)])
            compare(findChild(backdrop, "sizeLine").text, "800 × 600  #1", "model reset")
        }

        function test_backdropFollowsInputOwner_data() {
            return [{ tag: "fades", reduced: false }, { tag: "reduced motion", reduced: true }]
        }

        function test_backdropFollowsInputOwner(data) {
            AppMock.set("reducedMotion", data.reduced)
            const backdrop = createTemporaryObject(backdropComponent, scene, { streamId: 0 })
            compare(backdrop.visible, false)
            colour(backdrop.color, "#bf101318", "veil")
            compare(backdrop.z, 10)
            const owner = ownerComponent.createObject(scene)
            App.input.overlayOwner = owner
            if (data.reduced)
                compare(backdrop.opacity, 1)
            else
                verify(backdrop.opacity < 1, "fading in")
            tryCompare(backdrop, "opacity", 1)
            compare(findChild(backdrop, "sizeLine").text, "", "a window whose stream is not listed: veil without text")
            owner.destroy()
            tryCompare(backdrop, "visible", false)
        }

        function test_cardStates_data() {
            return [
                { tag: "rest", fill: "#24282e", border: "#41464e", width: 1, expand: 0 },
                { tag: "hovered", hover: true, fill: "#2a2f36", border: "#555b64", width: 1, expand: 1 },
                { tag: "pressed", press: true, fill: "#30353c", border: "#555b64", width: 1, expand: 1 },
                { tag: "keyboard focus over hover", hover: true, focus: true, fill: "#2a2f36", border: "#9cc5d7", width: 2, expand: 1 }
            ]
        }

        function test_cardStates(data) {
            const card = createTemporaryObject(cardComponent, scene, { animationsEnabled: false, x: 20, y: 300 })
            if (data.focus)
                card.forceActiveFocus(Qt.TabFocusReason)
            if (data.hover || data.press) {
                mouseMove(card, 50, 50)
                tryVerify(function () { return card.hovered })
            }
            if (data.press)
                mousePress(card, 50, 50)
            colour(card.background.color, data.fill, "fill")
            colour(card.background.border.color, data.border, "border")
            compare(card.background.border.width, data.width)
            compare(findChild(card, "expandIcon").opacity, data.expand)
            if (data.press)
                mouseRelease(card, 50, 50)
            mouseMove(scene, 1, 1)
        }

        function test_cardTextsAndHiding() {
            const card = createTemporaryObject(cardComponent, scene, { value: "<b>Relay</b>" })
            compare(findChild(card, "heading").text, "DISPLAY")
            compare(findChild(card, "value").text, "<b>Relay</b>")
            compare(findChild(card, "value").textFormat, Text.PlainText)
            compare(card.Accessible.name, "Display: <b>Relay</b>. 60 Hz · H.265\n20 Mbps")
            const width = card.width
            card.morphHidden = true
            compare(card.opacity, 0, "at once")
            compare(card.width, width, "keeps its place")
        }

        function test_cardFillAnimates() {
            const card = createTemporaryObject(cardComponent, scene, { x: 20, y: 300 })
            mouseMove(card, 50, 50)
            tryVerify(function () { return card.hovered })
            verify(!Qt.colorEqual(card.background.color, "#2a2f36"), "animating")
            tryVerify(function () { return Qt.colorEqual(card.background.color, "#2a2f36") })
            mouseMove(scene, 1, 1)
        }

        // Pixels of the graph, placed at the root so grabImage crops it right.
        function drawn(graph) {
            waitForRendering(graph)
            return grabImage(graph)
        }

        function isLine(pixel) {
            return Math.abs(pixel.r * 255 - 0x70) < 30 && Math.abs(pixel.g * 255 - 0xaf) < 30
                    && Math.abs(pixel.b * 255 - 0xc9) < 30
        }

        function rowsOfLine(shot, x) {
            const rows = []
            for (let y = 0; y < shot.height; ++y) {
                if (isLine(shot.pixel(x, y)))
                    rows.push(y)
            }
            return rows
        }

        function test_graphBlankBelowTwoSamples_data() {
            return [{ tag: "none", samples: [] }, { tag: "one", samples: [5] }]
        }

        function test_graphBlankBelowTwoSamples(data) {
            const graph = createTemporaryObject(graphComponent, scene, { samples: data.samples, x: 20, y: 440 })
            const shot = drawn(graph)
            for (let x = 0; x < shot.width; x += 7) {
                for (let y = 0; y < shot.height; y += 3)
                    verify(Qt.colorEqual(shot.pixel(x, y), "#ffffff") || shot.pixel(x, y).a === 0, "blank at " + x + "," + y)
            }
        }

        function test_graphFlatLines_data() {
            // height 60: zeros at 60 - 4 = 56; tens at 60 - 4 - 10 / 11.5 * 52 = 10.78.
            return [{ tag: "zeros", samples: [0, 0, 0], y: 56 },
                     { tag: "tens", samples: [10, 10, 10, 10], y: 60 - 4 - 10 / 11.5 * 52 },
                     { tag: "below one keeps the scale", samples: [0.5, 0.5], y: 60 - 4 - 0.5 / 1.15 * 52 }]
        }

        function test_graphFlatLines(data) {
            const graph = createTemporaryObject(graphComponent, scene, { samples: data.samples, x: 20, y: 440 })
            const shot = drawn(graph)
            for (const x of [2, 100, 197]) {
                const rows = rowsOfLine(shot, x)
                verify(rows.length > 0, "line at x " + x)
                for (const y of rows)
                    verify(Math.abs(y - data.y) <= 1.5, "x " + x + ": line at " + y + ", expected " + data.y)
            }
            // The baseline: 1 px in #334754 centred on y = height - 1, so on white it
            // covers half of rows 58 and 59 each.
            for (const y of [58, 59]) {
                const base = shot.pixel(100, y)
                verify(Math.abs(base.r * 255 - (0x33 + 255) / 2) < 14 && Math.abs(base.g * 255 - (0x47 + 255) / 2) < 14
                       && Math.abs(base.b * 255 - (0x54 + 255) / 2) < 14, "baseline row " + y + ": " + base)
            }
        }

        function test_graphSlopeAndResize() {
            const graph = createTemporaryObject(graphComponent, scene, { samples: [0, 10], x: 20, y: 440 })
            let shot = drawn(graph)
            const left = rowsOfLine(shot, 1)
            const right = rowsOfLine(shot, 198)
            verify(left.length > 0 && right.length > 0)
            verify(left[0] > 50, "first sample at the bottom: " + left)
            verify(right[0] < 15, "largest sample near the top: " + right)
            // Resizing alone repaints with the same samples.
            graph.height = 100
            shot = drawn(graph)
            verify(rowsOfLine(shot, 1)[0] > 90, "redrawn to the new height")
            graph.samples = []
            shot = drawn(graph)
            compare(rowsOfLine(shot, 100).length, 0, "cleared")
        }

        function test_screenshot() {
            AppMock.set("encoderBackend", "NVIDIA NVENC")
            AppMock.set("reducedMotion", true)
            AppMock.setMonitors([monitor(0, 2560, 1440, 60, 20)])
            const panel = createTemporaryQmlObject("import QtQuick; Rectangle { width: 760; height: 300; color: '#16191e' }", scene)
            createTemporaryObject(cardComponent, panel, { x: 16, y: 16 })
            createTemporaryObject(badgeComponent, panel, { x: 260, y: 16 })
            createTemporaryObject(hintComponent, panel, { x: 260, y: 60 })
            createTemporaryObject(graphComponent, panel, { x: 260, y: 100, samples: [4, 6, 5, 9, 12, 7, 6, 8, 5, 4, 6, 7] })
            const backdrop = createTemporaryObject(backdropComponent, panel, { x: 16, y: 180, width: 360, height: 110, streamId: 0 })
            const owner = createTemporaryObject(ownerComponent, scene)
            App.input.overlayOwner = owner
            tryCompare(backdrop, "opacity", 1)
            waitForRendering(panel)
            grabImage(panel).save(TestOutputDir + "/session-widgets.png")
            App.input.overlayOwner = null
        }
    }
}
