import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// Vorn combo box and spin box, switch and slider: looks by state, popup size and rows,
// row texts by model kind, indicator states, knob motion and reduced motion, slider
// geometry at both ends.
Item {
    id: scene
    width: 700
    height: 520

    Component {
        id: comboComponent

        VornComboBox {
            width: 220
        }
    }

    Component {
        id: spinComponent

        VornSpinBox {
            from: 0
            to: 10
        }
    }

    Component {
        id: switchComponent

        VornSwitch {
            text: "HDR"
        }
    }

    Component {
        id: sliderComponent

        VornSlider {
            width: 200
        }
    }

    Rectangle {
        id: gallery
        width: 700
        height: 160
        color: "#1d2127"

        Column {
            x: 16
            y: 16
            spacing: 12

            Row {
                spacing: 12
                VornComboBox { width: 200; model: ["1920 × 1080", "2560 × 1440", "3840 × 2160"] }
                VornComboBox { width: 200; light: true; model: ["60 Hz", "120 Hz"] }
                VornSpinBox { from: 0; to: 10; value: 10 }
            }
            Row {
                spacing: 24
                VornSwitch { text: "Share microphone"; checked: true }
                VornSwitch { text: "Share clipboard" }
                VornSlider { width: 160; value: 0.6; anchors.verticalCenter: parent.verticalCenter }
                VornSlider { width: 160; value: 0.3; light: true; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }

    TestCase {
        name: "VornChoices"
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

        function texts(count) {
            const list = []
            for (let i = 0; i < count; ++i)
                list.push("Entry " + i)
            return list
        }

        function test_comboLooks_data() {
            return [
                { tag: "dark", light: false, height: 32, fill: "#2e333a", hover: "#393f47", border: "#4a5058", text: "#eef0f4", chevron: "#b8bec7" },
                { tag: "light", light: true, height: 38, fill: "#ffffff", hover: "#f5f9fc", border: "#dce4ed", text: "#24354b", chevron: "#748297" }
            ]
        }

        function test_comboLooks(data) {
            const combo = createTemporaryObject(comboComponent, scene, { light: data.light, model: texts(3), x: 20, y: 200 })
            compare(combo.implicitHeight, data.height)
            colour(combo.background.color, data.fill, "fill")
            colour(combo.background.border.color, data.border, "border")
            colour(combo.contentItem.color, data.text, "text")
            colour(combo.indicator.tint, data.chevron, "chevron")
            compare(combo.indicator.name, "chevron-down")
            compare(combo.indicator.x, combo.width - 14 - 9)
            mouseMove(combo, 20, 10)
            tryVerify(function () { return combo.hovered })
            colour(combo.background.color, data.hover, "hovered fill")
            mouseMove(scene, 1, 1)
            combo.forceActiveFocus(Qt.TabFocusReason)
            colour(combo.background.border.color, "#007ca7", "focus border")
        }

        function test_comboPopupHeight_data() {
            return [
                { tag: "seven rows", rows: 7, height: 232, scrolls: false },
                { tag: "eight rows", rows: 8, height: 240, scrolls: true },
                { tag: "fifty rows", rows: 50, height: 240, scrolls: true }
            ]
        }

        function test_comboPopupHeight(data) {
            const combo = createTemporaryObject(comboComponent, scene, { model: texts(data.rows), x: 20, y: 40 })
            const list = combo.popup.contentItem
            compare(list.count, 0, "no rows while closed")
            mouseClick(combo)
            tryCompare(combo.popup, "opened", true)
            compare(combo.popup.height, data.height)
            compare(combo.popup.y, combo.height + 4)
            compare(combo.popup.width, combo.width)
            compare(list.count, data.rows)
            compare(list.contentHeight > list.height, data.scrolls)
            keyClick(Qt.Key_Escape)
            tryCompare(combo.popup, "visible", false)
            compare(list.count, 0, "rows released on close")
        }

        function test_comboRowTexts_data() {
            return [
                { tag: "texts", model: ["One", "Two"], role: "", expected: ["One", "Two"] },
                { tag: "entries", model: [{ name: "Speakers", id: "a" }, { name: "Headset", id: "b" }], role: "name", expected: ["Speakers", "Headset"] }
            ]
        }

        function test_comboRowTexts(data) {
            const combo = createTemporaryObject(comboComponent, scene, { model: data.model, textRole: data.role, x: 20, y: 40 })
            compare(combo.displayText, data.expected[0])
            mouseClick(combo)
            tryCompare(combo.popup, "opened", true)
            const list = combo.popup.contentItem
            tryVerify(function () { return list.itemAtIndex(data.expected.length - 1) !== null })
            for (let i = 0; i < data.expected.length; ++i) {
                const row = list.itemAtIndex(i)
                compare(row.contentItem.text, data.expected[i])
                compare(row.contentItem.textFormat, Text.PlainText)
                compare(row.height, 32)
            }
            keyClick(Qt.Key_Escape)
            tryCompare(combo.popup, "visible", false)
        }

        function test_comboItemModelRows() {
            const model = createTemporaryQmlObject("import QtQml.Models; ListModel { ListElement { label: 'Low' } ListElement { label: 'High' } }", scene)
            const combo = createTemporaryObject(comboComponent, scene, { model: model, textRole: "label", x: 20, y: 40 })
            mouseClick(combo)
            tryCompare(combo.popup, "opened", true)
            const list = combo.popup.contentItem
            tryVerify(function () { return list.itemAtIndex(1) !== null })
            compare(list.itemAtIndex(1).contentItem.text, "High")
            keyClick(Qt.Key_Escape)
        }

        function test_comboHighlightedRow_data() {
            return [{ tag: "dark", light: false, on: "#454b54", off: "#292e35" },
                    { tag: "light", light: true, on: "#e9f4fa", off: "white" }]
        }

        function test_comboHighlightedRow(data) {
            const combo = createTemporaryObject(comboComponent, scene, { model: texts(3), light: data.light, x: 20, y: 40 })
            mouseClick(combo)
            tryCompare(combo.popup, "opened", true)
            keyClick(Qt.Key_Down)
            const list = combo.popup.contentItem
            tryVerify(function () { return list.itemAtIndex(2) !== null })
            const highlighted = combo.highlightedIndex
            verify(highlighted >= 0)
            colour(list.itemAtIndex(highlighted).background.color, data.on, "highlighted")
            colour(list.itemAtIndex((highlighted + 1) % 3).background.color, data.off, "other")
            colour(combo.popup.background.color, data.light ? "white" : "#292e35", "popup")
            keyClick(Qt.Key_Escape)
        }

        function test_comboElidesLongText() {
            const combo = createTemporaryObject(comboComponent, scene, { model: ["A display name far too long to fit into the field at all"], width: 120 })
            verify(combo.contentItem.truncated)
        }

        function test_spinIndicators() {
            const spin = createTemporaryObject(spinComponent, scene, { value: 10, x: 20, y: 200 })
            compare(spin.implicitHeight, 32)
            compare(spin.contentItem.text, "10")
            compare(spin.contentItem.readOnly, true)
            compare(spin.contentItem.horizontalAlignment, Qt.AlignHCenter)
            colour(findChild(spin.up.indicator, "plusIcon").tint, "#727a84", "plus at the top")
            colour(findChild(spin.down.indicator, "minusIcon").tint, "#d0d4dc", "minus")
            compare(spin.up.indicator.x, spin.width - 28)
            compare(spin.down.indicator.x, 0)
            mousePress(spin.down.indicator, 14, 16)
            colour(spin.down.indicator.color, "#454b54", "pressed minus")
            mouseRelease(spin.down.indicator, 14, 16)
            colour(spin.down.indicator.color, "transparent", "released minus")
            compare(spin.value, 9)
            colour(findChild(spin.up.indicator, "plusIcon").tint, "#d0d4dc", "plus below the top")
            spin.forceActiveFocus(Qt.TabFocusReason)
            colour(spin.background.border.color, "#a5c6d5", "focus border")
        }

        function test_switchKnob_data() {
            return [{ tag: "animated", reduced: false }, { tag: "reduced motion", reduced: true }]
        }

        function test_switchKnob(data) {
            AppMock.set("reducedMotion", data.reduced)
            const control = createTemporaryObject(switchComponent, scene, { x: 20, y: 200 })
            const knob = findChild(control, "knob")
            compare(knob.x, 2)
            colour(control.indicator.color, "#3c4651", "off")
            mouseClick(control, 10, control.height / 2)
            compare(control.checked, true)
            colour(control.indicator.color, "#008ebc", "on")
            if (data.reduced)
                compare(knob.x, 16)
            else
                verify(knob.x < 16, "sliding")
            tryCompare(knob, "x", 16)
            colour(control.indicator.border.color, "transparent", "no focus border after a click")
        }

        function test_switchKeyboardFocusBorder() {
            const control = createTemporaryObject(switchComponent, scene, { x: 20, y: 200 })
            control.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            compare(control.checked, true)
            colour(control.indicator.border.color, "#8edaf2", "focus border")
            compare(control.implicitHeight, 32)
            compare(control.contentItem.leftPadding, 42)
            colour(control.contentItem.color, "#c4ced8", "text")
        }

        function test_sliderGeometry_data() {
            return [
                { tag: "dark at 0", light: false, value: 0 },
                { tag: "dark at 1", light: false, value: 1 },
                { tag: "light at 0.5", light: true, value: 0.5 }
            ]
        }

        function test_sliderGeometry(data) {
            const slider = createTemporaryObject(sliderComponent, scene, { light: data.light, value: data.value, x: 20, y: 200 })
            const track = slider.background
            const fill = findChild(track, "fill")
            const handle = slider.handle
            const diameter = data.light ? 16 : 12
            compare(slider.implicitHeight, 24)
            compare(track.height, 5)
            compare(fill.width, data.value * track.width)
            compare(handle.width, diameter)
            compare(handle.x, slider.leftPadding + data.value * (slider.availableWidth - diameter))
            if (data.value === 0)
                compare(handle.x, track.x)
            if (data.value === 1)
                compare(handle.x + handle.width, track.x + track.width)
            colour(track.color, data.light ? "#e1e8ef" : "#484e56", "track")
            colour(fill.color, data.light ? "#007ca7" : "#168bb4", "fill")
            colour(handle.border.color, data.light ? "#007ca7" : "transparent", "handle border at rest")
        }

        function test_sliderFocusAndMove() {
            const slider = createTemporaryObject(sliderComponent, scene, { value: 0.5, x: 20, y: 200 })
            slider.forceActiveFocus(Qt.TabFocusReason)
            colour(slider.handle.border.color, "#71b8d4", "focus border")
            keyClick(Qt.Key_Right)
            verify(slider.value > 0.5)
        }

        function test_screenshot() {
            waitForRendering(gallery)
            grabImage(gallery).save(TestOutputDir + "/vorn-choices-switch-slider.png")
        }
    }
}
