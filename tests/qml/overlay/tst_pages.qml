import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The overlay's pages: the Session cards by the primary display, the formatted
// metrics, the grid's columns by width, the applications-mode display switches, the
// clipboard card, the sound card's own controls, the security card's claims bound to
// the transport, and a screenshot of every page.
Item {
    id: scene
    width: 1280
    height: 900

    Component {
        id: overlayComponent

        SessionOverlay {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "OverlayPages"
        when: windowShown

        function init() {
            AppMock.reset()
            AppMock.set("reducedMotion", true)
            scene.width = 1280
            scene.height = 900
            scene.Window.window.requestActivate()
            tryCompare(scene.Window.window, "active", true)
        }

        function make(props) {
            const overlay = createTemporaryObject(overlayComponent, scene, props || {})
            overlay.openOverlay()
            return overlay
        }

        function display(id, w, h, fps, codec, chroma, primary) {
            return { streamId: id, pixelWidth: w, pixelHeight: h, fps: fps, codec: codec, chroma: chroma,
                     primary: primary, desktopX: id * w, desktopY: 0, quality: 1, hdr: false }
        }

        function metric(grid, index) {
            const tile = findChild(grid, "metricTile" + index)
            return [findChild(tile, "metricValue").text, findChild(tile, "metricUnit").text]
        }

        function test_noPrimaryDisplay() {
            const overlay = make()
            const card = findChild(overlay, "displaysCard")
            compare(card.value, "Waiting")
            compare(card.detail, "Display configuration")
            AppMock.setMonitors([display(1, 1280, 720, 60, "H.264", 0, false)])
            compare(card.value, "Waiting", "no entry is primary")
            compare(metric(findChild(overlay, "performanceMetrics"), 2), ["—", ""])
        }

        function test_primaryDisplay() {
            const overlay = make()
            AppMock.setMonitors([display(0, 2560, 1440, 144, "H.265", 1, true),
                                 display(1, 1920, 1080, 60, "H.264", 0, false),
                                 display(2, 1920, 1080, 60, "H.264", 0, false)])
            const card = findChild(overlay, "displaysCard")
            compare(card.value, "2560 × 1440")
            compare(card.detail, "144 Hz · H.265\n3 displays · Settings")
            compare(metric(findChild(overlay, "performanceMetrics"), 2), ["H.265", "4:4:4"])
            AppMock.setMonitors([display(0, 1920, 1080, 60, "H.264", 0, true)])
            compare(card.detail, "60 Hz · H.264\n1 displays · Settings")
            compare(metric(findChild(overlay, "performanceMetrics"), 2), ["H.264", "4:2:0"])
        }

        function test_performanceMetrics() {
            const overlay = make()
            const grid = findChild(overlay, "performanceMetrics")
            compare(metric(grid, 0), ["—", "ms"])
            AppMock.set("rttMs", 23.5)
            compare(metric(grid, 0), ["24", "ms"])
            AppMock.set("fps", 59.6)
            AppMock.set("serverFps", 59.2)
            compare(metric(grid, 1), ["—", "fps"], "no frame yet")
            AppMock.set("hasVideoFrame", true)
            compare(metric(grid, 1), ["60 / 59", "fps"])
            AppMock.set("encodeMs", 3.2)
            AppMock.set("decodeMs", 2.5)
            compare(findChild(overlay, "frameTimeNow").text, "5.7 ms")
        }

        function test_gridColumns() {
            const overlay = make()
            const grid = findChild(overlay, "sessionGrid")
            const card = findChild(overlay, "performanceCard")
            const page = findChild(overlay, "sessionPage")
            scene.width = 1000
            scene.width += 879 - grid.width
            compare(grid.width, 879)
            compare(grid.columns, 2)
            tryCompare(card, "height", 310)
            scene.width += 1
            compare(grid.width, 880)
            compare(grid.columns, 4)
            tryVerify(() => card.height >= 334)
            const security = findChild(overlay, "securityCard")
            verify(security.x > card.x + card.width, "single cards fill the right half")
        }

        // At the main window's size and full screen: the grid is centred, the cards of the
        // first row start at the Performance card's top, the second row's cards are in
        // line below them within the Performance card's rows, and the Clipboard card starts
        // below the Performance card, in its column.
        function test_cardGeometry_data() {
            return [ { tag: "1060x680", width: 1060, height: 680, apps: false },
                     { tag: "1920x1080", width: 1920, height: 1080, apps: false },
                     { tag: "1060x680 applications", width: 1060, height: 680, apps: true } ]
        }

        function test_cardGeometry(data) {
            scene.width = data.width
            scene.height = data.height
            const overlay = make({ applicationsMode: data.apps })
            const grid = findChild(overlay, "sessionGrid")
            const page = findChild(overlay, "sessionPage")
            waitForRendering(overlay)
            compare(grid.width, Math.min(1024, page.availableWidth - 48))
            compare(grid.x, (page.availableWidth - grid.width) / 2)
            compare(grid.columns, 4)
            const performance = findChild(overlay, "performanceCard")
            const first = [findChild(overlay, data.apps ? "appsDisplayCard" : "displaysCard"),
                           findChild(overlay, "securityCard")]
            const second = [findChild(overlay, "soundCard"), findChild(overlay, "inputCard")]
            for (const card of first)
                compare(card.y, performance.y, card.objectName + " starts at the Performance card's top")
            compare(second[1].y, second[0].y, "the second row's cards are in line")
            verify(second[0].y >= first[0].y + first[0].height + grid.rowSpacing,
                   "the second row starts below the first")
            for (const card of second)
                verify(card.y + card.height <= performance.y + performance.height,
                       card.objectName + " ends within the Performance card's rows")
            const clipboard = findChild(overlay, "clipboardCard")
            compare(clipboard.x, performance.x)
            compare(clipboard.y, performance.y + performance.height + grid.rowSpacing)
        }

        function test_applicationsSwitches() {
            const overlay = make({ applicationsMode: true })
            compare(findChild(overlay, "displaysCard").visible, false)
            const hdr = findChild(overlay, "appsHdr")
            const chroma = findChild(overlay, "appsChroma444")
            verify(hdr.visible)
            compare(hdr.checked, false)
            mouseClick(hdr)
            compare(App.videoHdr, true)
            compare(App.preferHevc, true)
            verify(hdr.checked)
            mouseClick(hdr)
            compare(App.videoHdr, false)
            compare(App.preferHevc, true, "turning off leaves HEVC as it was")
            compare(hdr.checked, false)
            mouseClick(chroma)
            compare(App.video444, true)
            verify(chroma.checked)
        }

        function test_clipboardCard() {
            const overlay = make()
            const text = findChild(overlay, "clipboardText")
            compare(text.text, "No copied text yet")
            verify(Qt.colorEqual(text.color, "#9fa8b3"))
            compare(findChild(overlay, "clipboardState").text, "OFF")
            AppMock.setOn("clipboard", "ready", true)
            AppMock.setOn("clipboard", "textHistory", ["<b>copied</b> text"])
            compare(findChild(overlay, "clipboardState").text, "2-WAY")
            compare(text.text, "<b>copied</b> text")
            compare(text.textFormat, Text.PlainText)
            compare(text.maximumLineCount, 2)
        }

        function test_soundCard() {
            const overlay = make()
            const slider = findChild(overlay, "cardOutputVolume")
            compare(slider.value, 1)
            mousePress(slider, 2, slider.height / 2)
            mouseRelease(slider, 2, slider.height / 2)
            verify(App.outputVolume < 0.1, "a press on the slider sets the volume")
            waitForRendering(overlay)
            compare(overlay.detail, "", "moving a slider opens nothing")
            mouseClick(findChild(overlay, "soundChevron"))
            tryCompare(overlay, "detail", "sound")
            compare(overlay.returnFocus, findChild(overlay, "soundCard"))
        }

        function test_securityClaims_data() {
            return [
                { tag: "no transport claims", state: "connected", encrypted: false, verified: false,
                  value: "Not confirmed", detail: "Host identity not verified\nNo secure session confirmed" },
                { tag: "encrypted only", state: "connected", encrypted: true, verified: false,
                  value: "Encrypted", detail: "Host identity not verified\nSecure session established" },
                { tag: "encrypted and verified", state: "connected", encrypted: true, verified: true,
                  value: "Encrypted", detail: "Host identity verified\nSecure session established" },
                { tag: "stale claims after disconnect", state: "disconnected", encrypted: true, verified: true,
                  value: "Not confirmed", detail: "Host identity not verified\nNo secure session confirmed" }
            ]
        }

        function test_securityClaims(data) {
            AppMock.set("connectionState", data.state)
            AppMock.set("transportEncrypted", data.encrypted)
            AppMock.set("hostIdentityVerified", data.verified)
            const overlay = make()
            const card = findChild(overlay, "securityCard")
            compare(card.value, data.value)
            compare(card.detail, data.detail)
        }

        function test_screenshots() {
            AppMock.set("connectionState", "connected")
            AppMock.set("transportEncrypted", true)
            AppMock.set("hostIdentityVerified", true)
            AppMock.set("hasVideoFrame", true)
            AppMock.set("activeHostName", "WORKSTATION-7")
            AppMock.set("sessionUser", "alex")
            AppMock.set("routeLabel", "Direct")
            AppMock.set("sessionSeconds", 3725)
            AppMock.set("rttMs", 18.4)
            AppMock.set("fps", 60)
            AppMock.set("serverFps", 60)
            AppMock.set("encodeMs", 3.1)
            AppMock.set("decodeMs", 2.2)
            AppMock.set("encoderBackend", "NVIDIA NVENC")
            AppMock.set("fecRepair", { completed: 3600, repaired: 12, percent: 0.33, lost: 1, total: 3601,
                                       lossPercent: 0.03, idr: 1, rfi: 0, pli: 2 })
            AppMock.set("frameDiscardMetrics", [{ reason: "Client / AU / sequence gap", count: 3 },
                                                { reason: "Host / AU / send failed · stream 0", count: "—" }])
            AppMock.setOn("path", "live", true)
            AppMock.setOn("path", "shardLossPercent", 0.4)
            AppMock.setMonitors([display(0, 2560, 1440, 60, "H.265", 0, true),
                                 display(1, 1920, 1080, 60, "H.264", 0, false)])
            const overlay = make()
            overlay.pingHistory = [12, 14, -1, 18, 22, 19, 17, 16, 40, 21, 18]
            overlay.frameHistory = [5, 6, 5.5, 7, 6, 5.2, 5.8]
            const names = ["session", "topology", "network"]
            for (let i = 0; i < 3; ++i) {
                overlay.showPage(i)
                waitForRendering(overlay)
                wait(50)
                grabImage(scene).save(TestOutputDir + "/overlay-page-" + names[i] + ".png")
            }
            const apps = make({ applicationsMode: true })
            AppMock.setOn("applications", "ready", true)
            AppMock.setOn("applications", "entries", [{ id: "notepad", title: "Notepad", iconSource: "", pending: false },
                                                      { id: "calc", title: "Calculator", iconSource: "", pending: true }])
            apps.showPage(1)
            waitForRendering(apps)
            wait(50)
            grabImage(scene).save(TestOutputDir + "/overlay-page-apps.png")
        }
    }
}
