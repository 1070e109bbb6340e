import QtQuick
import QtTest
import Zorvanesse

// VornIcon: names through the alias map to files of the Feather set, tinted, sized;
// VornButton: its colour rules by flags and states, its sizes, and focus by Tab only.
Item {
    id: scene
    width: 640
    height: 360

    Component {
        id: iconComponent

        VornIcon {}
    }

    Component {
        id: buttonComponent

        VornButton {}
    }

    Rectangle {
        id: gallery
        width: 640
        height: 200
        color: "#1d2127"

        Flow {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10

            VornButton { text: "Default" }
            VornButton { text: "Dark"; dark: true }
            VornButton { text: "Primary"; primary: true; iconName: "check" }
            VornButton { text: "Danger"; danger: true; dark: true; iconName: "x" }
            VornButton { text: "Selected"; selected: true; dark: true }
            VornButton { text: "Quiet"; quiet: true; dark: true }
            VornButton { iconName: "close"; pill: true; dark: true }
            VornButton { text: "Disabled"; primary: true; enabled: false }
            Repeater {
                model: ["activity", "wifi", "alert-circle", "loader-circle", "keyboard", "gauge", "stop", "shield-check"]

                VornIcon {
                    required property string modelData
                    name: modelData
                    size: 24
                    tint: "#eef0f4"
                }
            }
        }
    }

    Rectangle {
        id: paper
        y: 300
        width: 80
        height: 60
        color: "white"
    }

    TestCase {
        name: "VornButtonAndIcon"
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

        function test_iconSource_data() {
            return [
                { tag: "alias close", name: "close", file: "x" },
                { tag: "plain x", name: "x", file: "x" },
                { tag: "keyboard maps to itself", name: "keyboard", file: "keyboard" },
                { tag: "loader-circle", name: "loader-circle", file: "loader" },
                { tag: "expand", name: "expand", file: "arrow-right" },
                { tag: "case-sensitive", name: "Close", file: "Close" },
                { tag: "prototype names are files", name: "toString", file: "toString" },
                { tag: "default monitor", name: undefined, file: "monitor" }
            ]
        }

        function test_iconSource(data) {
            const icon = data.name === undefined ? createTemporaryObject(iconComponent, scene)
                                                 : createTemporaryObject(iconComponent, scene, { name: data.name })
            const image = findChild(icon, "iconImage")
            compare(String(image.source), "qrc:/assets/assets/icons/feather/" + data.file + ".svg")
        }

        function test_iconEmptyNameLoadsNothing() {
            const icon = createTemporaryObject(iconComponent, scene, { name: "" })
            compare(String(findChild(icon, "iconImage").source), "")
        }

        function test_iconSizeAndTint() {
            // A direct child of the root item: grabImage crops by the item's own x and y.
            const icon = createTemporaryObject(iconComponent, scene, { name: "check", size: 20, tint: "#ff0000", x: paper.x + 10, y: paper.y + 10 })
            compare(icon.implicitWidth, 20)
            compare(icon.implicitHeight, 20)
            const image = findChild(icon, "iconImage")
            compare(image.sourceSize.width, 40)
            compare(image.sourceSize.height, 40)
            tryCompare(image, "status", Image.Ready)
            waitForRendering(icon)
            // On white, every drawn pixel is the tint blended in: the file's own stroke
            // colour never shows.
            const shot = grabImage(icon)
            let painted = 0
            for (let x = 0; x < shot.width; ++x) {
                for (let y = 0; y < shot.height; ++y) {
                    const pixel = shot.pixel(x, y)
                    verify(pixel.r > 0.95 && Math.abs(pixel.g - pixel.b) < 0.05, "pixel " + x + "," + y + " " + pixel)
                    if (pixel.g < 0.3)
                        ++painted
                }
            }
            verify(painted > 10, "the check mark is drawn in the tint")
        }

        function test_missingFileDrawsNothingAndKeepsSize() {
            const icon = createTemporaryObject(iconComponent, scene, { name: "no-such-icon", size: 18 })
            const image = findChild(icon, "iconImage")
            tryCompare(image, "status", Image.Error)
            compare(icon.width, 18)
        }

        function test_colours_data() {
            return [
                { tag: "default", flags: {}, caption: "#334151", back: "#f3f6f8", border: "#d9e3eb" },
                { tag: "dark", flags: { dark: true }, caption: "#eef0f4", back: "#2b3037", border: "#484e56" },
                { tag: "dark hovered", flags: { dark: true }, hover: true, caption: "#eef0f4", back: "#3c4149", border: "#484e56" },
                { tag: "light hovered", flags: {}, hover: true, caption: "#334151", back: "#e9eff4", border: "#d9e3eb" },
                { tag: "primary", flags: { primary: true }, caption: "#eef0f4", back: "#007ca7", border: "#d9e3eb" },
                { tag: "primary hovered", flags: { primary: true }, hover: true, caption: "#eef0f4", back: "#087ea1", border: "#d9e3eb" },
                { tag: "danger wins over dark", flags: { danger: true, dark: true }, caption: "#f4a1b0", back: "#462d36", border: "#75434e" },
                { tag: "danger hovered", flags: { danger: true }, hover: true, caption: "#f4a1b0", back: "#61333e", border: "#75434e" },
                { tag: "danger wins over primary", flags: { danger: true, primary: true }, caption: "#f4a1b0", back: "#462d36", border: "#75434e" },
                { tag: "primary wins over selected", flags: { primary: true, selected: true }, caption: "#eef0f4", back: "#007ca7", border: "#d9e3eb" },
                { tag: "selected ignores hover", flags: { selected: true, dark: true }, hover: true, caption: "#eef0f4", back: "#344b58", border: "#484e56" },
                { tag: "quiet at rest", flags: { quiet: true, dark: true }, caption: "#eef0f4", back: "transparent", border: "transparent" },
                { tag: "quiet hovered", flags: { quiet: true, dark: true }, hover: true, caption: "#eef0f4", back: "#3c4149", border: "transparent" },
                { tag: "pressed danger", flags: { danger: true }, press: true, caption: "#f4a1b0", back: "#454a52", border: "#75434e" },
                { tag: "disabled primary", flags: { primary: true, enabled: false }, caption: "#90969f", back: "#007ca7", border: "#d9e3eb", opacity: 0.55 }
            ]
        }

        function test_colours(data) {
            const props = Object.assign({ text: "Caption", iconName: "check", x: 100, y: 240 }, data.flags)
            const button = createTemporaryObject(buttonComponent, scene, props)
            const caption = findChild(button, "caption")
            const icon = findChild(button, "buttonIcon")
            if (data.hover)
                mouseMove(button, button.width / 2, button.height / 2)
            if (data.press)
                mousePress(button, button.width / 2, button.height / 2)
            if (data.hover || data.press)
                tryVerify(function () { return button.hovered || button.down })
            colour(caption.color, data.caption, "caption")
            colour(icon.tint, data.caption, "icon")
            colour(button.background.color, data.back, "background")
            colour(button.background.border.color, data.border, "border")
            compare(button.background.border.width, 1)
            compare(button.background.opacity, data.opacity === undefined ? 1 : data.opacity)
            if (data.press)
                mouseRelease(button, button.width / 2, button.height / 2)
            mouseMove(scene, 1, 1)
        }

        function test_sizes() {
            const square = createTemporaryObject(buttonComponent, scene, { iconName: "x" })
            compare(square.implicitWidth, 36)
            compare(square.implicitHeight, 36)
            square.pill = true
            compare(square.background.radius, 18)

            const textOnly = createTemporaryObject(buttonComponent, scene, { text: "Reconnect" })
            const caption = findChild(textOnly, "caption")
            compare(textOnly.implicitWidth, caption.implicitWidth + 24)
            compare(textOnly.background.radius, 8)

            const both = createTemporaryObject(buttonComponent, scene, { text: "Reconnect", iconName: "refresh-cw" })
            compare(both.implicitWidth, 16 + 6 + findChild(both, "caption").implicitWidth + 24)
        }

        function test_focusBorderByKeyboardOnly() {
            const first = createTemporaryObject(buttonComponent, scene, { text: "First", quiet: true, x: 10, y: 240 })
            const second = createTemporaryObject(buttonComponent, scene, { text: "Second", quiet: true, x: 200, y: 240 })
            mouseClick(first)
            verify(first.activeFocus)
            compare(first.visualFocus, false)
            compare(first.background.border.width, 1)
            colour(first.background.border.color, "transparent", "clicked quiet border")
            keyClick(Qt.Key_Tab)
            verify(second.activeFocus)
            verify(second.visualFocus)
            compare(second.background.border.width, 2)
            colour(second.background.border.color, "#a5c6d5", "tabbed quiet border")
        }

        function test_screenshot() {
            waitForRendering(gallery)
            grabImage(gallery).save(TestOutputDir + "/vorn-button-and-icon.png")
        }
    }
}
