import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The connection progress dialog: bound to the connection state, stage rows and the
// explanation by stage, elapsed seconds, Cancel, input ownership, host text as plain text.
Item {
    id: scene
    width: 640
    height: 620

    Component {
        id: dialogComponent

        ConnectionDialog {}
    }

    Component {
        id: ownerComponent

        QtObject {}
    }

    TestCase {
        name: "ConnectionDialog"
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

        function open(stage) {
            AppMock.set("activeHostName", "Studio")
            AppMock.set("connectionStage", stage === undefined ? 0 : stage)
            AppMock.set("connectionState", "connecting")
        }

        function test_visibility_data() {
            return [
                { tag: "disconnected", state: "disconnected", mode: "desktop", frame: false, visible: false },
                { tag: "connecting", state: "connecting", mode: "desktop", frame: false, visible: true },
                { tag: "connected without frame", state: "connected", mode: "desktop", frame: false, visible: true },
                { tag: "connected with frame", state: "connected", mode: "desktop", frame: true, visible: false },
                { tag: "applications connected", state: "connected", mode: "applications", frame: false, visible: false }
            ]
        }

        function test_visibility(data) {
            const dialog = createTemporaryObject(dialogComponent, scene)
            AppMock.set("sessionMode", data.mode)
            AppMock.set("hasVideoFrame", data.frame)
            AppMock.set("connectionState", data.state)
            tryCompare(dialog, "visible", data.visible)
            compare(dialog.awaitingFrame, data.state === "connected" && data.mode === "desktop" && !data.frame)
        }

        function test_stageRows_data() {
            const rows = []
            for (const stage of [-1, 0, 2, 4, 5, 7]) {
                rows.push({ tag: "stage " + stage, stage: stage })
            }
            return rows
        }

        // Rows compare literally (all pending below 0, all done above 5); the
        // explanation clamps to the nearest end. 3 is never reported: from 2 the
        // controller goes to 4, and rows 2 and 3 turn to checks together.
        function test_stageRows(data) {
            const dialog = createTemporaryObject(dialogComponent, scene)
            open(data.stage)
            tryCompare(dialog, "opened", true)
            for (let i = 0; i < 6; ++i) {
                const row = findChild(dialog.contentItem, "stage" + i)
                const icon = findChild(row, "stageIcon")
                const label = findChild(row, "stageLabel")
                const done = i < data.stage
                const current = i === data.stage
                compare(icon.name, done ? "check" : current ? "loader-circle" : "monitor", "icon of row " + i)
                colour(icon.tint, done ? "#25856b" : current ? "#007fae" : "#9ba6b2", "tint of row " + i)
                colour(label.color, done ? "#344553" : current ? "#007da8" : "#687585", "label of row " + i)
                compare(label.font.weight, current ? Font.DemiBold : Font.Normal)
                compare(label.text, dialog.stages[i])
            }
            compare(findChild(dialog, "explanation").text,
                    dialog.explanations[Math.max(0, Math.min(5, data.stage))])
        }

        function test_textsFromTheHostArePlain() {
            const dialog = createTemporaryObject(dialogComponent, scene)
            AppMock.set("activeHostName", "<img src=\"http://127.0.0.1:1/x.png\"><b>Studio</b>")
            AppMock.set("connectionState", "connecting")
            tryCompare(dialog, "opened", true)
            const host = findChild(dialog, "hostName")
            compare(host.textFormat, Text.PlainText)
            compare(host.text, "<img src=\"http://127.0.0.1:1/x.png\"><b>Studio</b>")
            compare(host.elide, Text.ElideRight)
            compare(dialog.stages[0], "Preparing connection")
            compare(dialog.explanations[5], "Waiting for Windows and the first desktop frame.")
        }

        function test_escapeAndDimClickDoNothing() {
            const dialog = createTemporaryObject(dialogComponent, scene)
            open()
            tryCompare(dialog, "opened", true)
            keyClick(Qt.Key_Escape)
            mouseClick(scene, 4, 4)
            verify(dialog.visible)
            compare(AppMock.callCount("disconnectHost"), 0)
        }

        function test_cancelDisconnects() {
            const dialog = createTemporaryObject(dialogComponent, scene)
            open()
            tryCompare(dialog, "opened", true)
            const cancel = findChild(dialog, "cancelConnection")
            verify(cancel.activeFocus, "Cancel takes focus on opening")
            compare(cancel.visualFocus, false)
            mouseClick(cancel)
            compare(AppMock.callCount("disconnectHost"), 1)
            tryCompare(dialog, "visible", false)
        }

        function test_cancelByKeyboard() {
            const dialog = createTemporaryObject(dialogComponent, scene)
            open()
            tryCompare(dialog, "opened", true)
            keyClick(Qt.Key_Space)
            compare(AppMock.callCount("disconnectHost"), 1)
        }

        function test_elapsedCountsAndRestarts() {
            const dialog = createTemporaryObject(dialogComponent, scene)
            open()
            tryCompare(dialog, "opened", true)
            compare(findChild(dialog, "elapsedLabel").text, "Elapsed 0 s")
            tryCompare(dialog, "elapsed", 1, 3000)
            compare(findChild(dialog, "elapsedLabel").text, "Elapsed 1 s")
            // A network change sends the stage back: rows follow, the count goes on.
            AppMock.set("connectionStage", 2)
            AppMock.set("connectionStage", 0)
            compare(findChild(findChild(dialog.contentItem, "stage0"), "stageIcon").name, "loader-circle")
            verify(dialog.elapsed >= 1)
            AppMock.set("connectionState", "disconnected")
            tryCompare(dialog, "visible", false)
            const stopped = dialog.elapsed
            AppMock.set("connectionState", "connecting")
            tryCompare(dialog, "opened", true)
            compare(dialog.elapsed, 0, "restarts from 0")
            verify(stopped >= 1)
        }

        function test_inputOwnershipWhileAwaitingFrame() {
            const dialog = createTemporaryObject(dialogComponent, scene)
            open(4)
            tryCompare(dialog, "opened", true)
            compare(App.input.overlayOwner, null, "not taken while connecting")
            AppMock.set("connectionStage", 5)
            AppMock.set("connectionState", "connected")
            compare(App.input.overlayOwner, dialog, "taken while awaiting the first frame")
            AppMock.set("hasVideoFrame", true)
            tryCompare(dialog, "visible", false)
            compare(App.input.overlayOwner, null, "released on close")
            // The frame goes away: the dialog opens again from 0 and takes the input.
            AppMock.set("hasVideoFrame", false)
            tryCompare(dialog, "opened", true)
            compare(dialog.elapsed, 0)
            compare(App.input.overlayOwner, dialog)
            AppMock.set("hasVideoFrame", true)
            tryCompare(dialog, "visible", false)
        }

        function test_foreignOwnerIsLeftAlone() {
            const other = createTemporaryObject(ownerComponent, scene)
            const dialog = createTemporaryObject(dialogComponent, scene)
            open()
            tryCompare(dialog, "opened", true)
            App.input.overlayOwner = other
            AppMock.set("connectionState", "disconnected")
            tryCompare(dialog, "visible", false)
            compare(App.input.overlayOwner, other)
        }

        function test_ownershipReleasedOnDestruction() {
            const dialog = dialogComponent.createObject(scene)
            AppMock.set("connectionState", "connected")
            tryCompare(dialog, "opened", true)
            compare(App.input.overlayOwner, dialog)
            dialog.destroy()
            tryCompare(App.input, "overlayOwner", null)
        }

        function test_spinnerTurnsUnlessReducedMotion_data() {
            return [{ tag: "turns", reduced: false }, { tag: "reduced motion", reduced: true }]
        }

        function test_spinnerTurnsUnlessReducedMotion(data) {
            AppMock.set("reducedMotion", data.reduced)
            const dialog = createTemporaryObject(dialogComponent, scene)
            open()
            tryCompare(dialog, "opened", true)
            // An animator writes the rotation back only when it stops.
            const spinner = findChild(dialog.contentItem, "spinner")
            const turning = findChild(dialog.contentItem, "spinnerTurn")
            compare(turning.running, !data.reduced)
            AppMock.set("connectionState", "disconnected")
            tryCompare(dialog, "visible", false)
            compare(turning.running, false)
            if (data.reduced)
                compare(spinner.rotation, 0)
        }

        function test_widthAndScreenshot() {
            AppMock.set("reducedMotion", true)
            const dialog = createTemporaryObject(dialogComponent, scene)
            open(2)
            tryCompare(dialog, "opened", true)
            compare(dialog.width, 460)
            compare(dialog.objectName, "connectionDialog")
            waitForRendering(scene)
            grabImage(scene).save(TestOutputDir + "/connection-dialog.png")
        }
    }
}
