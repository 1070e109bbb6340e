import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// Display settings: selection and form, the refresh rates a display really runs at
// (59 and 60 Hz) shown and sent as they are, an off-table size kept, the verdict
// matched to the stream of the pending change even when the selection moved, and an
// accepted configuration kept as the video preferences.
Item {
    id: scene
    width: 900
    height: 700

    Component {
        id: pageComponent

        DisplaySettings {
            width: 860
        }
    }

    TestCase {
        name: "DisplaySettings"
        when: windowShown

        function init() {
            AppMock.reset()
            AppMock.set("connectionState", "connected")
        }

        function display(id, w, h, fps, primary, extra) {
            const d = { streamId: id, pixelWidth: w, pixelHeight: h, fps: fps, codec: "H.264", quality: 1,
                        chroma: 0, hdr: false, primary: primary, desktopX: 0, desktopY: 0 }
            return Object.assign(d, extra || {})
        }

        function make(rows) {
            AppMock.setMonitors(rows)
            return createTemporaryObject(pageComponent, scene)
        }

        function applyAndArgs(page) {
            page.dirty = true
            page.apply()
            return AppMock.lastCall("reconfigureMonitor")
        }

        function test_empty() {
            const page = make([])
            compare(page.selectedId, 0)
            compare(page.selected, null)
            compare(findChild(page, "displayForm").visible, false)
            compare(findChild(page, "windowRow").visible, false)
            verify(findChild(page, "addDisplay").enabled)
        }

        function test_refreshRates_data() {
            return [
                { tag: "59 Hz", fps: 59, shown: "59 Hz", sent: 59 },
                { tag: "60 Hz", fps: 60, shown: "60 Hz", sent: 60 },
                { tag: "144 Hz", fps: 144, shown: "144 Hz", sent: 144 },
                { tag: "165 Hz", fps: 165, shown: "165 Hz", sent: 165 }
            ]
        }

        function test_refreshRates(data) {
            const page = make([display(0, 1920, 1080, data.fps, true)])
            const refresh = findChild(page, "displayRefresh")
            compare(refresh.currentText, data.shown)
            const args = applyAndArgs(page)
            compare(args[0], 0)
            compare(args[1], 1920)
            compare(args[2], 1080)
            compare(args[3], data.sent)
            compare(args[8], -1)
        }

        function test_defaultRefreshRate_data() {
            return [
                { tag: "59.94", rate: 59.94, expected: 60 },
                { tag: "60", rate: 60, expected: 60 },
                { tag: "90", rate: 90, expected: 75 },
                { tag: "100", rate: 100, expected: 120 },
                { tag: "165", rate: 165, expected: 144 },
                { tag: "unreported", rate: 0, expected: 60 },
                { tag: "below 30", rate: 24, expected: 60 }
            ]
        }

        function test_defaultRefreshRate(data) {
            const page = make([])
            compare(page.nearestRefreshRate(data.rate), data.expected)
        }

        function test_offTableSizeKept() {
            const page = make([display(0, 1920, 1080, 60, true), display(1, 1700, 950, 60, false)])
            page.select(page.displays[1])
            compare(findChild(page, "displayResolution").currentText, "1700 × 950")
            const args = applyAndArgs(page)
            compare([args[1], args[2]], [1700, 950], "no fall-back to 1024 × 768")
        }

        function test_primaryAutomatic() {
            AppMock.set("autoResolution", true)
            const page = make([display(0, 1700, 950, 60, true)])
            compare(findChild(page, "displayResolution").currentIndex, 0)
            const args = applyAndArgs(page)
            compare([args[1], args[2]], [1700, 950])
            AppMock.finishConfiguration(0, true)
            compare(App.autoResolution, true)
            compare(page.feedback, "Configuration applied.")
        }

        function test_tableSizeSelected() {
            const page = make([display(0, 2560, 1440, 60, true, { codec: "H.265", chroma: 1, hdr: true, quality: 2 })])
            compare(findChild(page, "displayResolution").currentText, "2560 × 1440")
            verify(findChild(page, "displayHevc").checked)
            verify(findChild(page, "displayChroma444").checked)
            verify(findChild(page, "displayHdr").checked)
            compare(findChild(page, "displayQuality").currentIndex, 2)
            const args = applyAndArgs(page)
            compare(args.slice(4, 8), [2, 2, 1, true])
        }

        function test_hevcOffSendsPlainFormat() {
            const page = make([display(0, 1920, 1080, 60, true, { chroma: 1, hdr: true })])
            compare(findChild(page, "displayChroma444").enabled, false)
            verify(findChild(page, "displayChroma444").checked, "switches keep their positions")
            const args = applyAndArgs(page)
            compare(args.slice(4, 8), [1, 1, 0, false])
        }

        // An accepted configuration writes the video preferences from the form's switches
        // (also those HEVC left disabled); only "Automatic" on the primary keeps automatic
        // resolution. A refused one writes nothing.
        function test_acceptedChoicesBecomePreferences_data() {
            return [
                { tag: "another display", select: 1, hevc: true, chroma: true, hdr: true, accepted: true,
                  expected: [false, true, true, true] },
                { tag: "primary, fixed size", select: 0, resolution: 5, hevc: true, chroma: false, hdr: true,
                  accepted: true, expected: [false, true, false, true] },
                { tag: "primary, automatic", select: 0, resolution: 0, hevc: false, chroma: true, hdr: false,
                  accepted: true, expected: [true, false, true, false] },
                { tag: "refused", select: 1, hevc: true, chroma: true, hdr: true, accepted: false,
                  expected: [true, false, false, false] },
            ]
        }

        function test_acceptedChoicesBecomePreferences(data) {
            AppMock.set("autoResolution", true)
            const page = make([display(0, 1920, 1080, 60, true), display(1, 1920, 1080, 60, false)])
            page.select(page.displays[data.select])
            if (data.resolution !== undefined)
                findChild(page, "displayResolution").currentIndex = data.resolution
            // The switches by hand, as a user sets them: 4:4:4 and HDR10 only while HEVC is on.
            const hevc = findChild(page, "displayHevc")
            if (!hevc.checked)
                mouseClick(hevc)
            for (const [name, on] of [["displayChroma444", data.chroma], ["displayHdr", data.hdr]]) {
                const control = findChild(page, name)
                if (control.checked !== on)
                    mouseClick(control)
                compare(control.checked, on, name)
            }
            if (!data.hevc)
                mouseClick(hevc)
            compare(hevc.checked, data.hevc)
            verify(page.dirty)
            const apply = findChild(page, "applyDisplay")
            verify(apply.enabled)
            apply.clicked()
            verify(page.pending)
            AppMock.finishConfiguration(data.select, data.accepted)
            compare(page.pending, false)
            compare([App.autoResolution, App.preferHevc, App.video444, App.videoHdr], data.expected)
        }

        function test_verdictFollowsPendingStream() {
            const page = make([display(0, 1920, 1080, 60, true), display(1, 1280, 720, 60, false)])
            page.select(page.displays[1])
            applyAndArgs(page)
            compare(page.feedback, "Configuration requested. Waiting for the host.")
            // A new display arrives and takes the selection while the change waits.
            AppMock.insertMonitor(2, display(2, 1280, 720, 60, false))
            compare(page.selectedId, 2)
            AppMock.finishConfiguration(0, true)
            verify(page.pending, "a verdict for another stream changes nothing")
            AppMock.finishConfiguration(1, false)
            compare(page.pending, false, "the pending change's own verdict ends the wait")
            verify(page.enabled)
            compare(page.feedback, "Configuration was not accepted. Previous settings restored.")
        }

        function test_refusedAtOnce() {
            const page = make([display(0, 1920, 1080, 60, true)])
            AppMock.setReconfigureResult(false)
            applyAndArgs(page)
            compare(page.pending, false)
            compare(page.feedback, "Configuration was not accepted. Previous settings restored.")
            AppMock.finishConfiguration(0, true)
            compare(page.feedback, "Configuration was not accepted. Previous settings restored.",
                    "nothing is pending: the verdict is ignored")
        }

        function test_addDisplay() {
            const page = make([display(0, 1920, 1080, 60, true)])
            tryVerify(() => findChild(page, "addDisplay").width > 100)
            mouseClick(findChild(page, "addDisplay"))
            const args = AppMock.lastCall("createMonitor")
            compare(args[0], 1280)
            compare(args[1], 720)
            compare(args[2], 60, "60 Hz off Windows")
            compare(args.slice(3), [1, 0, 0, false, 0])
            AppMock.set("monitorCreationPending", true)
            compare(findChild(page, "addDisplayText").text, "Creating…")
            compare(findChild(page, "addDisplay").enabled, false)
            const four = make([display(0, 1920, 1080, 60, true), display(1, 1280, 720, 60, false),
                               display(2, 1280, 720, 60, false), display(3, 1280, 720, 60, false)])
            AppMock.set("monitorCreationPending", false)
            compare(findChild(four, "addDisplay").enabled, false)
            AppMock.clearCalls()
            four.add()
            compare(AppMock.callCount("createMonitor"), 0)
        }

        function test_tilesAndWindowRow() {
            let opened = -1
            const page = make([display(0, 1920, 1080, 60, true), display(1, 1280, 720, 75, false)])
            page.openMonitor.connect(id => opened = id)
            compare(findChild(page, "displayTile0").Accessible.name, "Display 1, primary, 1920 by 1080, 60 Hz")
            compare(findChild(page, "displayTile1").Accessible.name, "Display 2, 1280 by 720, 75 Hz")
            compare(findChild(page, "windowRow").visible, false, "no window row for the primary")
            tryVerify(() => findChild(page, "displayTile1").width > 100)
            mouseClick(findChild(page, "displayTile1"))
            compare(page.selectedId, 1)
            verify(findChild(page, "windowRow").visible)
            tryVerify(() => findChild(page, "openDisplayWindow").width > 0)
            mouseClick(findChild(page, "openDisplayWindow"))
            compare(opened, 1)
            grabImage(page).save(TestOutputDir + "/overlay-display-settings.png")
        }
    }
}
