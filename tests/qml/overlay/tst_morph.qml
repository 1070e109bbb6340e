import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The card morph: a card click grows the card into its detail, "Back" shrinks it and
// returns the focus, captures that a later action overtook change nothing, a tab or a
// dot ends a detail at once, the animated path reverses from where it stands, and the
// footer dots show the current page.
Item {
    id: scene
    width: 1280
    height: 860

    Component {
        id: overlayComponent

        SessionOverlay {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "CardMorph"
        when: windowShown

        function init() {
            AppMock.reset()
            AppMock.set("reducedMotion", true)
            scene.Window.window.requestActivate()
            tryCompare(scene.Window.window, "active", true)
        }

        function make() {
            const overlay = createTemporaryObject(overlayComponent, scene)
            overlay.openOverlay()
            waitForRendering(overlay)
            return overlay
        }

        function test_openAndBackReducedMotion() {
            const overlay = make()
            const card = findChild(overlay, "inputCard")
            mouseClick(card)
            tryCompare(overlay, "detail", "input")
            tryCompare(overlay, "expanded", true)
            compare(overlay.morphProgress, 1, "no intermediate frame")
            verify(card.morphHidden)
            compare(findChild(overlay, "detailTitle").text, "Input")
            compare(findChild(overlay, "detailEyebrow").text, "KEYBOARD & POINTER")
            verify(findChild(overlay, "detailScroll").visible)
            compare(findChild(overlay, "cardMorphSurface").visible, false)
            compare(findChild(overlay, "overlayPages").enabled, false)
            mouseClick(findChild(overlay, "detailBack"))
            compare(overlay.detail, "")
            compare(overlay.morphProgress, 0)
            compare(card.morphHidden, false)
            verify(card.activeFocus, "the card that opened the detail has the focus")
            compare(overlay.cardSnapshot, null)
        }

        function test_detailNames_data() {
            return [
                { tag: "displays", card: "displaysCard", eyebrow: "OUTPUT & QUALITY", title: "Display", content: "displaySettings" },
                { tag: "performance", card: "performanceCard", eyebrow: "LIVE TELEMETRY", title: "Performance", content: "performanceDetails" },
                { tag: "security", card: "securityCard", eyebrow: "CONNECTION TRUST", title: "Security", content: "securityDetails" },
                { tag: "sound", card: "soundCard", eyebrow: "AUDIO ROUTING", title: "Sound", content: "soundDetails" },
                { tag: "input", card: "inputCard", eyebrow: "KEYBOARD & POINTER", title: "Input", content: "inputDetails" },
                { tag: "clipboard", card: "clipboardCard", eyebrow: "SHARED CLIPBOARD", title: "Clipboard", content: "clipboardDetails" }
            ]
        }

        function test_detailNames(data) {
            const overlay = make()
            overlay.expandCard(data.tag, findChild(overlay, data.card))
            tryCompare(overlay, "detail", data.tag)
            tryCompare(overlay, "expanded", true)
            compare(findChild(overlay, "detailEyebrow").text, data.eyebrow)
            compare(findChild(overlay, "detailTitle").text, data.title)
            const loader = findChild(overlay, "detailLoader")
            compare(loader.item.objectName, data.content)
            verify(loader.item.width > 0)
            compare(findChild(overlay, "overlayPages").opacity, 0)
            compare(findChild(overlay, "detailPanel").opacity, 1)
            waitForRendering(scene)
            wait(100)
            grabImage(scene).save(TestOutputDir + "/overlay-detail-" + data.tag + ".png")
            overlay.back()
            compare(loader.item, null, "the content is destroyed when the detail ends")
        }

        function test_secondClickWins() {
            const overlay = make()
            const first = findChild(overlay, "inputCard")
            const second = findChild(overlay, "securityCard")
            overlay.expandCard("input", first)
            overlay.expandCard("security", second)
            tryCompare(overlay, "detail", "security")
            wait(50)
            compare(overlay.detail, "security")
            compare(first.morphHidden, false, "the first card is not hidden")
            verify(second.morphHidden)
        }

        function test_captureDroppedWhenClosed() {
            const overlay = make()
            const card = findChild(overlay, "inputCard")
            overlay.expandCard("input", card)
            overlay.closeOverlay()
            wait(100)
            compare(overlay.detail, "")
            compare(card.morphHidden, false)
        }

        function test_tabEndsDetail() {
            const overlay = make()
            const card = findChild(overlay, "inputCard")
            overlay.expandCard("input", card)
            tryCompare(overlay, "detail", "input")
            overlay.showPage(2)
            compare(overlay.detail, "")
            compare(overlay.expanded, false)
            compare(overlay.morphProgress, 0)
            compare(card.morphHidden, false)
            compare(findChild(overlay, "overlayPages").currentIndex, 2)
        }

        function test_footerDots() {
            const overlay = make()
            const marks = [0, 1, 2].map(i => findChild(findChild(overlay, "pageDot" + i), "dotMark"))
            compare(marks[0].width, 24)
            compare(marks[1].width, 6)
            verify(Qt.colorEqual(marks[0].color, "#d6d9de"))
            verify(Qt.colorEqual(marks[1].color, "#787e88"))
            mouseClick(findChild(overlay, "pageDot1"))
            compare(findChild(overlay, "overlayPages").currentIndex, 1)
            compare(marks[1].width, 24)
            compare(marks[0].width, 6)
        }

        function test_animatedBackReverses() {
            AppMock.set("reducedMotion", false)
            const overlay = make()
            const card = findChild(overlay, "inputCard")
            const animation = findChild(overlay, "morphAnimation")
            overlay.expandCard("input", card)
            tryCompare(overlay, "expanded", true)
            compare(animation.duration, 160)
            // Stand the opening still part-way, wherever the clock had taken it (on a loaded
            // machine a frame can carry it from the start to the end).
            animation.pause()
            overlay.morphProgress = 0.5
            const reached = overlay.morphProgress
            overlay.back()
            compare(animation.from, reached, "closing starts where the opening stood")
            compare(animation.to, 0)
            compare(animation.duration, 130)
            verify(overlay.detail !== "", "the detail stays while it shrinks")
            tryCompare(overlay, "detail", "")
            compare(card.morphHidden, false)
            verify(card.activeFocus)
        }

        function test_surfaceFollowsProgress() {
            AppMock.set("reducedMotion", false)
            const overlay = make()
            const card = findChild(overlay, "securityCard")
            overlay.expandCard("security", card)
            tryCompare(overlay, "detail", "security")
            // The detail is named when the card's picture is taken; the morph starts on the
            // next turn of the event loop. Hold it only once it has started, or back() finds
            // nothing to reverse.
            tryCompare(overlay, "expanded", true)
            const surface = findChild(overlay, "cardMorphSurface")
            const panel = findChild(overlay, "detailPanel")
            // Hold the morph at a chosen point.
            findChild(overlay, "morphAnimation").stop()
            overlay.morphProgress = 0
            compare(surface.x, overlay.sourceRect.x)
            compare(surface.width, overlay.sourceRect.width)
            overlay.morphProgress = 0.5
            compare(surface.width, overlay.sourceRect.width + (panel.width - overlay.sourceRect.width) * 0.5)
            compare(overlay.detailReveal, (0.5 - 0.35) / 0.65)
            overlay.morphProgress = 1
            compare(surface.visible, false)
            overlay.back()
            tryCompare(overlay, "detail", "")
        }
    }
}
