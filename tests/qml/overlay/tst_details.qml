import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The detail panels and the disconnect confirmation: output volume texts, the
// performance tiles and encoder names, the repair share, device fallback, clipboard
// history, input send rate, the security panel's claims bound to the transport, and
// the three buttons, Escape and outside clicks of the confirmation.
Item {
    id: scene
    width: 1280
    height: 860

    SignalSpy {
        id: activated
        signalName: "activated"
    }

    Component {
        id: overlayComponent

        SessionOverlay {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "DetailPanels"
        when: windowShown

        function init() {
            AppMock.reset()
            AppMock.set("reducedMotion", true)
            scene.width = 1280
            scene.Window.window.requestActivate()
            tryCompare(scene.Window.window, "active", true)
        }

        function open(name, card) {
            const overlay = createTemporaryObject(overlayComponent, scene)
            overlay.openOverlay()
            if (name) {
                overlay.expandCard(name, findChild(overlay, card))
                tryCompare(overlay, "expanded", true)
            }
            return overlay
        }

        function content(overlay) {
            return findChild(overlay, "detailLoader").item
        }

        function tileOf(grid, index) {
            const tile = findChild(grid, "metricTile" + index)
            return [findChild(tile, "metricValue").text, findChild(tile, "metricUnit").text]
        }

        function test_outputVolumeText_data() {
            return [
                { tag: "muted", volume: 0, text: "Muted" },
                { tag: "half", volume: 0.5, text: "50%" },
                { tag: "rounds to zero", volume: 0.004, text: "0%" },
                { tag: "full", volume: 1, text: "100%" }
            ]
        }

        function test_outputVolumeText(data) {
            AppMock.set("outputVolume", data.volume)
            const overlay = open("sound", "soundCard")
            compare(findChild(findChild(content(overlay), "outputFact"), "factValue").text, data.text)
        }

        function test_devices() {
            AppMock.set("outputDevices", [{ id: "", name: "Speakers (system default)" }, { id: "aGVhZA==", name: "Headset" }])
            AppMock.set("outputDevice", "gone")
            const overlay = open("sound", "soundCard")
            const box = findChild(content(overlay), "outputDeviceSelector")
            compare(box.currentIndex, 0, "an unknown device shows the first entry")
            AppMock.set("outputDevice", "aGVhZA==")
            compare(box.currentIndex, 1)
            mouseClick(findChild(content(overlay), "shareMicrophone"))
            compare(App.microphoneEnabled, true)
        }

        // A device chosen in a box and refused by the controller: the box goes back to
        // the device App holds, and still follows App afterwards.
        function test_refusedDeviceChoice_data() {
            return [{ tag: "output", box: "outputDeviceSelector", property: "outputDevice", list: "outputDevices" },
                    { tag: "input", box: "inputDeviceSelector", property: "inputDevice", list: "inputDevices" }]
        }

        function test_refusedDeviceChoice(data) {
            AppMock.set(data.list, [{ id: "", name: "System default" }, { id: "aGVhZA==", name: "Headset" },
                                    { id: "dXNi", name: "USB" }])
            AppMock.set(data.property, "aGVhZA==")
            AppMock.setDevicesRefused(true)
            const overlay = open("sound", "soundCard")
            const box = findChild(content(overlay), data.box)
            compare(box.currentIndex, 1)
            // The user opens the box and picks "USB".
            mouseClick(box)
            tryVerify(() => box.popup.opened && box.popup.contentItem.itemAtIndex(2) !== null)
            activated.clear()
            activated.target = box
            mouseClick(box.popup.contentItem.itemAtIndex(2))
            tryVerify(() => activated.count === 1 && !box.popup.visible)
            compare(App[data.property], "aGVhZA==")
            compare(box.currentText, "Headset", "the box shows the device App holds")
            AppMock.set(data.property, "")
            compare(box.currentIndex, 0, "and follows App afterwards")
        }

        function test_encoderNames_data() {
            return [
                { tag: "nvenc", backend: "NVIDIA NVENC", value: "NVENC", unit: "" },
                { tag: "amf", backend: "AMD AMF", value: "AMF", unit: "" },
                { tag: "qsv", backend: "Intel QSV", value: "QSV", unit: "" },
                { tag: "openh264", backend: "OpenH264 (software)", value: "OpenH264", unit: "CPU" },
                { tag: "media foundation", backend: "Media Foundation (software)", value: "MF", unit: "CPU" },
                { tag: "waiting", backend: "Waiting for frame", value: "Waiting for frame", unit: "" }
            ]
        }

        function test_encoderNames(data) {
            AppMock.set("encoderBackend", data.backend)
            const overlay = open("performance", "performanceCard")
            compare(tileOf(findChild(content(overlay), "detailMetrics"), 4), [data.value, data.unit])
        }

        function test_performanceDetails() {
            const overlay = open("performance", "performanceCard")
            const panel = content(overlay)
            const grid = findChild(panel, "detailMetrics")
            compare(tileOf(grid, 2), ["—", "ms"])
            AppMock.set("rttMs", 12.4)
            compare(tileOf(grid, 2), ["12", "ms"])
            AppMock.set("decodeMs", 2.25)
            compare(tileOf(grid, 3)[0], "2.3")
            compare(findChild(panel, "repairShare").text, "—")
            compare(findChild(panel, "repairCount").text, "0 / 0 completed video AU")
            AppMock.set("fecRepair", { completed: 1800, repaired: 3, percent: 0.1666 })
            compare(findChild(panel, "repairShare").text, "0.17%")
            compare(findChild(panel, "repairCount").text, "3 / 1800 completed video AU")
        }

        function test_detailGridColumns() {
            const overlay = open("performance", "performanceCard")
            const grid = findChild(content(overlay), "detailMetrics")
            grid.width = 850
            compare(grid.columns, 5)
            grid.width = 849
            compare(grid.columns, 3)
        }

        function test_clipboardDetails() {
            AppMock.setOn("clipboard", "textHistory", ["<i>second</i>", "first"])
            const overlay = open("clipboard", "clipboardCard")
            const panel = content(overlay)
            compare(findChild(panel, "clipboardStatus").text, "Waiting for clipboard support from the host.")
            const item = findChild(panel, "clipboardHistory0")
            compare(item.Accessible.name, "Copy history item 1")
            verify(item.enabled, "the history stays usable with sharing off")
            compare(findChild(panel, "clipboardEmpty").visible, false)
            mouseClick(item)
            compare(AppMock.lastCall("clipboard.restoreText"), ["<i>second</i>"])
            AppMock.setOn("clipboard", "ready", true)
            compare(findChild(panel, "clipboardStatus").text, "Recent copied text")
            AppMock.setOn("clipboard", "textHistory", [])
            verify(findChild(panel, "clipboardEmpty").visible)
            compare(findChild(panel, "clipboardHistory0"), null)
            mouseClick(findChild(panel, "shareClipboard"))
            compare(App.clipboard.enabled, false)
        }

        function test_inputDetails() {
            const overlay = open("input", "inputCard")
            const panel = content(overlay)
            const rate = findChild(panel, "inputSendRate")
            compare(rate.currentIndex, 0)
            compare(findChild(panel, "sendRateText").text, "Input is sent immediately.")
            AppMock.setOn("input", "sendRateHz", 125)
            compare(rate.currentIndex, 2)
            compare(findChild(panel, "sendRateText").text, "Input is limited to 125 updates per second.")
            rate.activated(1)
            compare(App.input.sendRateHz, 500)
            compare(rate.currentIndex, 1)
            compare(findChild(panel, "shortcutsText").text, "System shortcuts are sent to the remote PC.")
            mouseClick(findChild(panel, "remoteSystemShortcuts"))
            compare(App.input.remoteSystemShortcuts, false)
            compare(findChild(panel, "shortcutsText").text, "System shortcuts stay on this PC.")
        }

        function test_securityPanel_data() {
            return [
                { tag: "nothing claimed", encrypted: false, verified: false,
                  banner: "Encryption not confirmed by the transport", certificate: "Not verified" },
                { tag: "fingerprint not matched", encrypted: true, verified: false,
                  banner: "Encrypted connection", certificate: "Not verified" },
                { tag: "verified", encrypted: true, verified: true,
                  banner: "Encrypted connection", certificate: "Verified during handshake" },
                { tag: "identity without encryption", encrypted: false, verified: true,
                  banner: "Encryption not confirmed by the transport", certificate: "Not verified" }
            ]
        }

        function test_securityPanel(data) {
            AppMock.set("connectionState", "connected")
            AppMock.set("transportEncrypted", data.encrypted)
            AppMock.set("hostIdentityVerified", data.verified)
            AppMock.set("activeHostName", "<b>HOST</b>")
            AppMock.set("routeLabel", "Relay")
            const overlay = open("security", "securityCard")
            const panel = content(overlay)
            compare(findChild(panel, "securityBannerText").text, data.banner)
            compare(findChild(findChild(panel, "certificateFact"), "factValue").text, data.certificate)
            const host = findChild(findChild(panel, "hostFact"), "factValue")
            compare(host.text, "<b>HOST</b>")
            compare(host.textFormat, Text.PlainText)
            compare(findChild(findChild(panel, "routeFact"), "factValue").text, "Relay")
        }

        function test_disconnectDialog_data() {
            return [
                { tag: "stay connected", button: "stayConnected", calls: [] },
                { tag: "sign out", button: "signOutWindows", calls: ["signOutWindows"] },
                { tag: "disconnect", button: "confirmDisconnect", calls: ["disconnectHost"] }
            ]
        }

        function test_disconnectDialog(data) {
            const overlay = open()
            const dialog = findChild(overlay, "disconnectConfirm")
            mouseClick(findChild(overlay, "disconnectButton"))
            tryCompare(dialog, "opened", true)
            grabImage(scene).save(TestOutputDir + "/overlay-disconnect-dialog.png")
            AppMock.clearCalls()
            mouseClick(findChild(dialog.contentItem, data.button))
            tryCompare(dialog, "visible", false)
            compare(AppMock.callCount("signOutWindows"), data.calls.indexOf("signOutWindows") >= 0 ? 1 : 0)
            compare(AppMock.callCount("disconnectHost"), data.calls.indexOf("disconnectHost") >= 0 ? 1 : 0)
            compare(overlay.opened, data.calls.length === 0, "the overlay closes with a sign-out or disconnect")
        }

        function test_disconnectDialogEscapeAndOutside() {
            const overlay = open()
            const dialog = findChild(overlay, "disconnectConfirm")
            dialog.open()
            tryCompare(dialog, "opened", true)
            mouseClick(scene, 10, 10)
            verify(dialog.visible, "a click outside does nothing")
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(AppMock.callCount("disconnectHost"), 0)
            verify(overlay.opened, "Escape only closes the dialog")
        }

        function test_disconnectDialogWidth() {
            scene.width = 400
            const overlay = open()
            compare(findChild(overlay, "disconnectConfirm").width, 352)
            scene.width = 1280
            compare(findChild(overlay, "disconnectConfirm").width, 420)
        }
    }
}
