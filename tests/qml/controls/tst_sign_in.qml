import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The sign-in family and the host tile: field states and reveal, Enter, focus looks,
// button widths and colours; the tile's texts, hover, disabled fade and click.
Item {
    id: scene
    width: 860
    height: 560

    Component {
        id: fieldComponent

        AuthTextField {}
    }

    Component {
        id: primaryComponent

        PrimaryButton {}
    }

    Component {
        id: secondaryComponent

        SecondaryButton {}
    }

    Component {
        id: tileComponent

        HostTile {
            hostName: "Studio"
            osName: "Windows 11"
            osVersion: "23H2"
            agentVersion: "1.4.0"
            isOwner: true
        }
    }

    Component {
        id: spyComponent

        SignalSpy {}
    }

    Rectangle {
        id: gallery
        width: 860
        height: 300
        color: "#f7f6f5"

        Column {
            x: 24
            y: 16
            spacing: 12

            BrandMark {}
            AuthTextField { label: "Email"; placeholderText: "you@example.com" }
            AuthTextField { label: "Password"; password: true; text: "hunter2" }
            Row {
                spacing: 12
                PrimaryButton { text: "Sign in" }
                SecondaryButton { text: "Create account" }
                PrimaryButton { text: "Disabled"; enabled: false }
            }
        }

        HostTile {
            x: 470
            y: 24
            hostName: "Design workstation with a very long name"
            osName: "Windows 11 Pro"
            osVersion: "23H2"
            agentVersion: "1.4.0"
            isOwner: false
        }
    }

    TestCase {
        name: "SignInAndHostTile"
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

        function test_passwordRevealKeepsText() {
            const auth = createTemporaryObject(fieldComponent, scene, { label: "Password", password: true, x: 20, y: 320 })
            const field = findChild(auth, "field")
            const reveal = findChild(auth, "reveal")
            compare(field.rightPadding, 64)
            verify(reveal.visible)
            mouseClick(field, 20, field.height / 2)
            keyClick(Qt.Key_S)
            keyClick(Qt.Key_E)
            compare(auth.text, "se")
            compare(field.echoMode, TextInput.Password)
            compare(reveal.text, "Show")
            compare(reveal.Accessible.name, "Show password")
            mouseClick(reveal)
            compare(auth.revealPassword, true)
            compare(field.echoMode, TextInput.Normal)
            compare(reveal.text, "Hide")
            compare(reveal.Accessible.name, "Hide password")
            mouseClick(reveal)
            compare(field.echoMode, TextInput.Password)
            compare(auth.text, "se")
        }

        function test_plainFieldHasNoRevealButton() {
            const auth = createTemporaryObject(fieldComponent, scene, { label: "Email" })
            compare(findChild(auth, "reveal").visible, false)
            compare(findChild(auth, "field").rightPadding, 14)
            compare(findChild(auth, "field").Accessible.name, "Email")
            auth.revealPassword = true
            compare(findChild(auth, "field").echoMode, TextInput.Normal)
        }

        function test_enterEmitsAcceptedOncePerPress() {
            const auth = createTemporaryObject(fieldComponent, scene, { label: "Email", x: 20, y: 320 })
            const accepted = createTemporaryObject(spyComponent, scene, { target: auth, signalName: "accepted" })
            auth.text = "written from outside"
            compare(accepted.count, 0)
            compare(findChild(auth, "field").text, "written from outside")
            auth.forceActiveFocus()
            verify(findChild(auth, "field").activeFocus, "focus passes to the field")
            keyClick(Qt.Key_Return)
            compare(accepted.count, 1)
            keyClick(Qt.Key_Enter)
            compare(accepted.count, 2)
        }

        function test_focusLookByKeyboardOnly() {
            const auth = createTemporaryObject(fieldComponent, scene, { label: "Email", x: 20, y: 320 })
            const field = findChild(auth, "field")
            const after = createTemporaryObject(primaryComponent, scene, { text: "After", x: 500, y: 320 })
            mouseClick(field)
            verify(field.activeFocus)
            colour(field.background.color, "#fbfaf9", "clicked fill")
            compare(field.background.border.width, 1)
            colour(field.background.border.color, "#d8d3d0", "clicked border")
            mouseClick(after)
            keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
            verify(field.activeFocus)
            colour(field.background.color, "#ffffff", "tabbed fill")
            compare(field.background.border.width, 2)
            tryVerify(function () { return Qt.colorEqual(field.background.border.color, "#ed7472") }, 1000)
        }

        function test_tabFromFieldReachesRevealButton() {
            const auth = createTemporaryObject(fieldComponent, scene, { label: "Password", password: true, x: 20, y: 320 })
            mouseClick(findChild(auth, "field"))
            keyClick(Qt.Key_Tab)
            verify(findChild(auth, "reveal").activeFocus)
        }

        function test_buttonWidths() {
            const narrow = createTemporaryObject(primaryComponent, scene, { text: "Go" })
            compare(narrow.implicitWidth, 128)
            compare(narrow.implicitHeight, 44)
            const wide = createTemporaryObject(primaryComponent, scene, { text: "Sign in with your work account now" })
            compare(wide.implicitWidth, wide.contentItem.implicitWidth + 34)
            verify(wide.implicitWidth > 128)
            const secondary = createTemporaryObject(secondaryComponent, scene, { text: "Go" })
            compare(secondary.implicitWidth, 112)
            compare(secondary.implicitHeight, 42)
        }

        function test_primaryColours_data() {
            return [
                { tag: "normal", fill: "#231f23", border: "#231f23", text: "white" },
                { tag: "hovered", hover: true, fill: "#302a30", border: "#231f23", text: "white" },
                { tag: "pressed", press: true, fill: "#393238", border: "#231f23", text: "white" },
                { tag: "disabled", disabled: true, fill: "#ebe8e7", border: "#ddd8d5", text: "#aaa4a8" },
                { tag: "disabled under the pointer", disabled: true, hover: true, fill: "#ebe8e7", border: "#ddd8d5", text: "#aaa4a8" }
            ]
        }

        function test_primaryColours(data) {
            const button = createTemporaryObject(primaryComponent, scene, { text: "Sign in", x: 20, y: 320, enabled: !data.disabled })
            if (data.hover || data.press)
                mouseMove(button, 10, 10)
            if (data.press)
                mousePress(button, 10, 10)
            if ((data.hover || data.press) && !data.disabled)
                tryVerify(function () { return button.hovered })
            colour(button.background.color, data.fill, "fill")
            colour(button.background.border.color, data.border, "border")
            colour(button.contentItem.color, data.text, "text")
            if (data.press)
                mouseRelease(button, 10, 10)
            mouseMove(scene, 1, 1)
        }

        function test_secondaryColours_data() {
            return [
                { tag: "normal", fill: "#f7f6f5" },
                { tag: "hovered", hover: true, fill: "#eeecea" },
                { tag: "pressed", press: true, fill: "#e7e4e2" },
                { tag: "disabled keeps its look", disabled: true, fill: "#f7f6f5" }
            ]
        }

        function test_secondaryColours(data) {
            const button = createTemporaryObject(secondaryComponent, scene, { text: "Create", x: 20, y: 320, enabled: !data.disabled })
            if (data.hover || data.press) {
                mouseMove(button, 10, 10)
                tryVerify(function () { return button.hovered })
            }
            if (data.press)
                mousePress(button, 10, 10)
            colour(button.background.color, data.fill, "fill")
            colour(button.background.border.color, "#d8d3d0", "border")
            colour(button.contentItem.color, "#231f23", "text")
            if (data.press)
                mouseRelease(button, 10, 10)
            mouseMove(scene, 1, 1)
        }

        function test_tileSystemLine_data() {
            return [
                { tag: "both", osName: "Windows 11", osVersion: "23H2", line: "Windows 11 · 23H2" },
                { tag: "name only", osName: "Windows 11", osVersion: "", line: "Windows 11" },
                { tag: "version only", osName: "", osVersion: "23H2", line: "23H2" },
                { tag: "neither", osName: "", osVersion: "", line: "" }
            ]
        }

        function test_tileSystemLine(data) {
            const tile = createTemporaryObject(tileComponent, scene, { osName: data.osName, osVersion: data.osVersion })
            compare(findChild(tile, "system").text, data.line)
        }

        function test_tileTextsAndElision() {
            const tile = createTemporaryObject(tileComponent, scene, { isOwner: false, hostName: "<b>Host</b> " + "x".repeat(80) })
            compare(findChild(tile, "ownership").text, "Saved computer")
            const title = findChild(tile, "title")
            compare(title.textFormat, Text.PlainText)
            verify(title.truncated, "a long name is elided")
            tile.isOwner = true
            compare(findChild(tile, "ownership").text, "Your host")
        }

        function test_tileHoverClickAndDisabled() {
            const tile = createTemporaryObject(tileComponent, scene, { x: 20, y: 320 })
            const clicks = createTemporaryObject(spyComponent, scene, { target: tile, signalName: "connectRequested" })
            colour(tile.color, "#f7f6f5", "rest")
            mouseMove(tile, 50, 50)
            tryVerify(function () { return Qt.colorEqual(tile.color, "#f2efed") }, 2000, "hover fill")
            mouseClick(tile, 50, 50)
            compare(clicks.count, 1)
            tile.enabled = false
            verify(tile.opacity > 0.62, "fades out over 100 ms")
            tryCompare(tile, "opacity", 0.62)
            mouseClick(tile, 50, 50)
            compare(clicks.count, 1)
            tile.enabled = true
            tryCompare(tile, "opacity", 1)
            mouseMove(scene, 1, 1)
        }

        function test_screenshot() {
            waitForRendering(gallery)
            grabImage(gallery).save(TestOutputDir + "/sign-in-and-host-tile.png")
        }
    }
}
