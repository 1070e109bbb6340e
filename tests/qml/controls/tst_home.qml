import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The light Home family: button looks by flag and state, sizes, the field's paddings
// and password reveal, and the modal dialog (width, Escape, dim layer, fades).
Item {
    id: scene
    width: 700
    height: 420

    Component {
        id: buttonComponent

        HomeButton {}
    }

    Component {
        id: spyComponent

        SignalSpy {}
    }

    Component {
        id: fieldComponent

        HomeField {}
    }

    Component {
        id: dialogComponent

        HomeDialog {
            property alias label: content.text

            Label {
                id: content
                text: "Remove this device?"
            }
        }
    }

    Rectangle {
        id: gallery
        width: 700
        height: 120
        color: "#f7f6f5"

        Column {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10

            Row {
                spacing: 10
                HomeButton { text: "Default" }
                HomeButton { text: "Connect"; primary: true; iconName: "monitor" }
                HomeButton { text: "Sign out"; danger: true; iconName: "log-out" }
                HomeButton { text: "Refresh"; quiet: true; iconName: "refresh-cw"; trailingIcon: true }
                HomeButton { iconName: "search"; compact: true }
                HomeButton { text: "Disabled"; primary: true; enabled: false }
            }

            Row {
                spacing: 10
                HomeField { width: 220; iconName: "search"; placeholderText: "Filter hosts" }
                HomeField { width: 220; passwordField: true; text: "secret" }
                HomeField { width: 200; enabled: false; text: "Disabled" }
            }
        }
    }

    TestCase {
        name: "HomeFamily"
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

        function test_buttonColours_data() {
            return [
                { tag: "default", flags: {}, caption: "#283d55", back: "white", border: "#dbe4ed" },
                { tag: "default hovered", flags: {}, hover: true, caption: "#283d55", back: "#eaf0f5", border: "#dbe4ed" },
                { tag: "default pressed keeps hover", flags: {}, press: true, caption: "#283d55", back: "#eaf0f5", border: "#dbe4ed" },
                { tag: "primary", flags: { primary: true }, caption: "white", back: "#007ca7", border: "transparent" },
                { tag: "primary hovered", flags: { primary: true }, hover: true, caption: "white", back: "#006f96", border: "transparent" },
                { tag: "primary pressed", flags: { primary: true }, press: true, caption: "white", back: "#006283", border: "transparent" },
                { tag: "danger", flags: { danger: true }, caption: "white", back: "#c32b3d", border: "#dbe4ed" },
                { tag: "danger hovered", flags: { danger: true }, hover: true, caption: "white", back: "#a82232", border: "#dbe4ed" },
                { tag: "primary decides over danger", flags: { danger: true, primary: true }, caption: "white", back: "#007ca7", border: "transparent" },
                { tag: "quiet", flags: { quiet: true }, caption: "#283d55", back: "transparent", border: "transparent" },
                { tag: "quiet hovered", flags: { quiet: true }, hover: true, caption: "#283d55", back: "#eaf0f5", border: "transparent" },
                { tag: "disabled primary", flags: { primary: true, enabled: false }, caption: "#718095", back: "#edf2f6", border: "transparent" },
                { tag: "disabled default", flags: { enabled: false }, caption: "#718095", back: "#edf2f6", border: "#dbe4ed" }
            ]
        }

        function test_buttonColours(data) {
            const props = Object.assign({ text: "Caption", iconName: "check", x: 20, y: 200 }, data.flags)
            const button = createTemporaryObject(buttonComponent, scene, props)
            if (data.hover || data.press) {
                mouseMove(button, button.width / 2, button.height / 2)
                tryVerify(function () { return button.hovered })
            }
            if (data.press)
                mousePress(button, button.width / 2, button.height / 2)
            colour(findChild(button, "caption").color, data.caption, "caption")
            colour(findChild(button, "buttonIcon").tint, data.caption, "icon")
            colour(button.background.color, data.back, "background")
            colour(button.background.border.color, data.border, "border")
            if (data.press)
                mouseRelease(button, button.width / 2, button.height / 2)
            mouseMove(scene, 1, 1)
        }

        function test_buttonSizes() {
            const square = createTemporaryObject(buttonComponent, scene, { iconName: "search" })
            compare(square.implicitWidth, 36)
            compare(square.implicitHeight, 36)
            compare(square.Accessible.name, "")
            square.compact = true
            compare(square.implicitWidth, 30)
            compare(square.implicitHeight, 30)

            const textOnly = createTemporaryObject(buttonComponent, scene, { text: "Refresh" })
            compare(textOnly.implicitWidth, findChild(textOnly, "caption").implicitWidth + 24)
            compare(textOnly.Accessible.name, "Refresh")

            const both = createTemporaryObject(buttonComponent, scene, { text: "Refresh", iconName: "refresh-cw" })
            const caption = findChild(both, "caption")
            const icon = findChild(both, "buttonIcon")
            compare(both.implicitWidth, 14 + 7 + caption.implicitWidth + 24)
            verify(icon.x < caption.x, "icon before the caption")
            both.trailingIcon = true
            tryVerify(function () { return icon.x > caption.x }, 1000, "icon after the caption")
        }

        function test_keyboardFocusBorderOnEveryLook_data() {
            return [{ tag: "default", flags: {} }, { tag: "primary", flags: { primary: true } },
                    { tag: "quiet", flags: { quiet: true } }, { tag: "danger", flags: { danger: true } }]
        }

        // Focus on `item` by the keyboard (Backtab), from a button after it that was
        // clicked: the item must be the last one created before this call.
        function tabInto(item) {
            const after = createTemporaryObject(buttonComponent, scene, { text: "After", x: 400, y: 200 })
            mouseClick(after)
            verify(after.activeFocus)
            keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
            verify(item.activeFocus, "Backtab reached the item")
        }

        function test_keyboardFocusBorderOnEveryLook(data) {
            const button = createTemporaryObject(buttonComponent, scene,
                                                 Object.assign({ text: "Focus", x: 20, y: 200 }, data.flags))
            mouseClick(button)
            verify(button.activeFocus)
            compare(button.background.border.width, 1)
            tabInto(button)
            compare(button.background.border.width, 2)
            colour(button.background.border.color, "#007ca7", "focus border")
        }

        function test_fieldPaddingsAndLook() {
            const plain = createTemporaryObject(fieldComponent, scene)
            compare(plain.leftPadding, 12)
            compare(plain.rightPadding, 12)
            compare(plain.implicitHeight, 40)
            compare(findChild(plain, "leadingIcon").visible, false)
            compare(findChild(plain, "revealButton").visible, false)
            const icon = createTemporaryObject(fieldComponent, scene, { iconName: "search" })
            compare(icon.leftPadding, 38)
            compare(findChild(icon, "leadingIcon").x, 12)
            const password = createTemporaryObject(fieldComponent, scene, { passwordField: true })
            compare(password.rightPadding, 42)
            colour(password.background.color, "white", "enabled fill")
            password.enabled = false
            colour(password.background.color, "#f3f6f8", "disabled fill")
        }

        function test_passwordReveal() {
            const field = createTemporaryObject(fieldComponent, scene, { passwordField: true, width: 240, x: 20, y: 200 })
            mouseClick(field, 20, field.height / 2)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            keyClick(Qt.Key_C)
            compare(field.text, "abc")
            compare(field.echoMode, TextInput.Password)
            verify(field.displayText !== "abc")
            const eye = findChild(field, "revealButton")
            compare(eye.iconName, "eye")
            compare(eye.Accessible.name, "Show password")
            compare(eye.width, 30)
            compare(eye.height, 30)
            mouseClick(eye)
            compare(field.revealed, true)
            compare(field.echoMode, TextInput.Normal)
            compare(field.displayText, "abc")
            compare(eye.iconName, "eye-off")
            compare(eye.Accessible.name, "Hide password")
            mouseClick(eye)
            compare(field.echoMode, TextInput.Password)
            compare(field.text, "abc")
        }

        function test_fieldFocusBorder() {
            const field = createTemporaryObject(fieldComponent, scene, { width: 200, x: 20, y: 200 })
            mouseClick(field)
            verify(field.activeFocus)
            colour(field.background.border.color, "#d7e0e9", "clicked")
            tabInto(field)
            colour(field.background.border.color, "#007ca7", "tabbed")
        }

        function test_dialogWidth_data() {
            return [{ tag: "wide window", width: 700, expected: 440 },
                    { tag: "narrow window", width: 400, expected: 360 }]
        }

        function test_dialogWidth(data) {
            scene.width = data.width
            const dialog = createTemporaryObject(dialogComponent, scene)
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(dialog.width, data.expected)
            compare(dialog.padding, 28)
            compare(dialog.modal, true)
            colour(dialog.background.color, "white", "background")
            dialog.close()
            tryCompare(dialog, "visible", false)
            scene.width = 700
        }

        function test_dialogEscapeRejectsAndDimClickDoesNot() {
            const dialog = createTemporaryObject(dialogComponent, scene)
            const rejected = createTemporaryObject(spyComponent, scene, { target: dialog, signalName: "rejected" })
            dialog.open()
            tryCompare(dialog, "opened", true)
            mouseClick(scene, 5, scene.height - 5)
            verify(dialog.visible, "a click on the dim layer leaves it open")
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(rejected.count, 1)
        }

        function test_dialogFades_data() {
            return [{ tag: "fades", reduced: false, enter: 140, exit: 100 },
                    { tag: "reduced motion", reduced: true, enter: 0, exit: 0 }]
        }

        function test_dialogFades(data) {
            AppMock.set("reducedMotion", data.reduced)
            const dialog = createTemporaryObject(dialogComponent, scene)
            dialog.open()
            if (data.reduced)
                compare(dialog.opacity, 1, "shown at once")
            else
                verify(dialog.opacity < 1, "fading in")
            tryCompare(dialog, "opened", true)
            compare(dialog.opacity, 1)
            dialog.close()
            if (data.reduced)
                compare(dialog.visible, false, "hidden at once")
            else
                verify(dialog.visible && dialog.opacity > 0, "fading out")
            tryCompare(dialog, "visible", false)
        }

        function test_screenshot() {
            const dialog = createTemporaryObject(dialogComponent, scene, { label: "Remove this device from your list?" })
            dialog.open()
            tryCompare(dialog, "opened", true)
            waitForRendering(gallery)
            grabImage(scene).save(TestOutputDir + "/home-family.png")
        }
    }
}
