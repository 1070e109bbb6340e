import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The toast stack over App.notifications: the first three entries, oldest on top,
// severity styles and looks, repeat counts, the countdown paused by the pointer,
// dismissal through the controller, plain text, bounds and reduced motion.
Item {
    id: scene
    width: 640
    height: 520

    Component {
        id: stackComponent

        ToastStack {}
    }

    TestCase {
        name: "ToastStack"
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
            AppMock.set("page", "hosts")
        }

        function toasts(stack) {
            const column = stack.contentItem
            const shown = []
            for (let i = 0; i < column.children.length; ++i) {
                const child = column.children[i]
                if (child.objectName && child.objectName.indexOf("toast") === 0)
                    shown.push(child)
            }
            return shown.sort(function (a, b) { return a.y - b.y })
        }

        function messages(stack) {
            return toasts(stack).map(function (toast) { return toast.message })
        }

        function test_firstThreeOldestOnTop() {
            const stack = createTemporaryObject(stackComponent, scene)
            compare(stack.visible, false)
            for (let i = 1; i <= 5; ++i)
                AppMock.notify("error", "Message " + i)
            tryCompare(stack, "visible", true)
            compare(messages(stack), ["Message 1", "Message 2", "Message 3"])
            const top = toasts(stack)[0]
            compare(top.objectName, "toast" + App.notifications[0].id)
            top.dismiss()
            tryCompare(App.notifications, "length", 4)
            tryVerify(function () { return messages(stack).join() === "Message 2,Message 3,Message 4" })
        }

        function test_repeatCount() {
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("error", "Lost the host.")
            tryCompare(stack, "visible", true)
            const toast = toasts(stack)[0]
            compare(findChild(toast, "toastHeading").text, "Error")
            AppMock.notify("error", "Lost the host.")
            AppMock.notify("error", "Lost the host.")
            compare(toasts(stack).length, 1)
            compare(findChild(toasts(stack)[0], "toastHeading").text, "Error · 3")
            compare(toasts(stack)[0], toast, "the toast keeps its item")
            compare(toast.Accessible.name, "Error. Lost the host.")
        }

        function test_severityStyles_data() {
            return [
                { tag: "error light", severity: "error", page: "hosts", heading: "Error", icon: "x-circle", tone: "#b13947", interval: 8000 },
                { tag: "warning light", severity: "warning", page: "signIn", heading: "Warning", icon: "alert-triangle", tone: "#8b6507", interval: 6000 },
                { tag: "success light", severity: "success", page: "hosts", heading: "Success", icon: "check-circle", tone: "#287250", interval: 4000 },
                { tag: "info is success", severity: "info", page: "hosts", heading: "Success", icon: "check-circle", tone: "#287250", interval: 4000 },
                { tag: "case-sensitive", severity: "Error", page: "hosts", heading: "Success", icon: "check-circle", tone: "#287250", interval: 4000 },
                { tag: "error dark", severity: "error", page: "workspace", heading: "Error", icon: "x-circle", tone: "#f39ca3", interval: 8000 },
                { tag: "warning dark", severity: "warning", page: "workspace", heading: "Warning", icon: "alert-triangle", tone: "#edc35f", interval: 6000 },
                { tag: "success dark", severity: "success", page: "workspace", heading: "Success", icon: "check-circle", tone: "#8ccaae", interval: 4000 }
            ]
        }

        function test_severityStyles(data) {
            AppMock.set("page", data.page)
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify(data.severity, "Something happened.")
            tryCompare(stack, "visible", true)
            const toast = toasts(stack)[0]
            const dark = data.page === "workspace"
            compare(stack.dark, dark)
            compare(findChild(toast, "toastHeading").text, data.heading)
            compare(findChild(toast, "severityIcon").name, data.icon)
            colour(toast.tone, data.tone, "tone")
            colour(findChild(toast, "toastHeading").color, data.tone, "heading")
            colour(findChild(toast, "severityIcon").tint, data.tone, "icon")
            colour(toast.color, dark ? "#2b3037" : "#ffffff", "background")
            colour(toast.border.color, dark ? "#505761" : "#dce4ec", "border")
            colour(findChild(toast, "toastMessage").color, dark ? "#eef0f4" : "#283d55", "message")
            compare(findChild(toast, "countdown").interval, data.interval)
        }

        function test_lookFollowsPage() {
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("warning", "Slow network.")
            tryCompare(stack, "visible", true)
            const toast = toasts(stack)[0]
            colour(toast.color, "#ffffff", "light on the host page")
            AppMock.set("page", "workspace")
            colour(toast.color, "#2b3037", "dark in a desktop session")
        }

        function test_messageIsPlainTextAndBounded() {
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("error", "<b>bold</b> <img src=\"http://127.0.0.1:1/a.png\">")
            tryCompare(stack, "visible", true)
            const message = findChild(toasts(stack)[0], "toastMessage")
            compare(message.textFormat, Text.PlainText)
            compare(message.text, "<b>bold</b> <img src=\"http://127.0.0.1:1/a.png\">")
            // A huge text from the host is cut before layout and never outgrows the window.
            AppMock.notify("warning", "word ".repeat(20000))
            AppMock.notify("warning", "x".repeat(50000))
            tryCompare(toasts(stack), "length", 3)
            for (const toast of toasts(stack)) {
                verify(toast.message.length <= 1000)
                verify(toast.height < 250, "toast height " + toast.height)
            }
            verify(stack.height < scene.height, "stack height " + stack.height)
            verify(findChild(toasts(stack)[2], "toastMessage").truncated, "long word wrapped and elided")
        }

        function test_placement_data() {
            return [{ tag: "wide", width: 640, expected: 390 }, { tag: "narrow", width: 400, expected: 368 }]
        }

        function test_placement(data) {
            scene.width = data.width
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("success", "Saved.")
            tryCompare(stack, "visible", true)
            tryCompare(stack, "width", data.expected)
            compare(stack.x, scene.width - stack.width - 16)
            tryCompare(stack, "y", scene.height - stack.height - 16)
            compare(stack.objectName, "toastStack")
            scene.width = 640
        }

        function test_closeButtonDismissesThroughTheController() {
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("error", "First.")
            AppMock.notify("warning", "Second.")
            tryCompare(stack, "visible", true)
            const toast = toasts(stack)[0]
            const id = App.notifications[0].id
            tryCompare(toast, "opacity", 1)
            const close = findChild(toast, "dismissButton")
            compare(close.Accessible.name, "Dismiss notification")
            mouseClick(close)
            compare(close.activeFocus, false, "a click does not focus it")
            verify(toast.dismissing)
            tryCompare(App.notifications, "length", 1)
            compare(AppMock.calls()[0].name, "dismissNotification")
            compare(AppMock.calls()[0].args[0], id)
            tryCompare(toasts(stack), "length", 1)
            AppMock.notify("error", "Third.")
            tryCompare(toasts(stack), "length", 2)
        }

        function test_closeButtonByKeyboard() {
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("error", "First.")
            tryCompare(stack, "visible", true)
            const close = findChild(toasts(stack)[0], "dismissButton")
            close.forceActiveFocus(Qt.TabFocusReason)
            colour(close.background.border.color, "#007ca7", "focus border")
            compare(close.background.border.width, 1)
            keyClick(Qt.Key_Space)
            tryCompare(stack, "visible", false)
        }

        function test_countdownPausedByPointerAndRestarted() {
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("success", "Saved.")
            tryCompare(stack, "visible", true)
            const toast = toasts(stack)[0]
            const countdown = findChild(toast, "countdown")
            verify(countdown.running)
            mouseMove(toast, 100, 10)
            tryCompare(countdown, "running", false)
            mouseMove(scene, 5, 5)
            tryCompare(countdown, "running", true)
            // Shortened for the test: the countdown then dismisses by itself.
            countdown.interval = 50
            countdown.restart()
            tryCompare(App.notifications, "length", 0, 3000)
            tryCompare(stack, "visible", false)
        }

        function test_hiddenStackStopsCountdown() {
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("success", "Saved.")
            tryCompare(stack, "visible", true)
            const countdown = findChild(toasts(stack)[0], "countdown")
            verify(countdown.running)
            stack.visible = false
            compare(countdown.running, false)
        }

        function test_fades_data() {
            return [{ tag: "fades", reduced: false }, { tag: "reduced motion", reduced: true }]
        }

        function test_fades(data) {
            AppMock.set("reducedMotion", data.reduced)
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("error", "Fading.")
            tryCompare(stack, "visible", true)
            const toast = toasts(stack)[0]
            tryCompare(toast, "opacity", 1)
            toast.dismiss()
            if (data.reduced)
                compare(toast.opacity, 0, "gone at once")
            else
                verify(toast.opacity > 0, "fading out")
            compare(App.notifications.length, 1, "removal waits for the timer")
            tryCompare(App.notifications, "length", 0)
        }

        function test_screenshots() {
            AppMock.set("reducedMotion", true)
            const stack = createTemporaryObject(stackComponent, scene)
            AppMock.notify("error", "The host refused the connection. Check that it is online and try again.")
            AppMock.notify("error", "The host refused the connection. Check that it is online and try again.")
            AppMock.notify("warning", "The network is dropping packets. The picture may stutter.")
            AppMock.notify("success", "Your device was saved.")
            tryCompare(stack, "visible", true)
            waitForRendering(scene)
            grabImage(scene).save(TestOutputDir + "/toast-stack-light.png")
            AppMock.set("page", "workspace")
            waitForRendering(scene)
            grabImage(scene).save(TestOutputDir + "/toast-stack-dark.png")
        }
    }
}
