import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// Published applications: status texts by catalog state, the title search, refresh
// gating, a launch from a tile, pending tiles and the icon fallback.
Item {
    id: scene
    width: 1100
    height: 700

    Component {
        id: panelComponent

        PublishedApps {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "PublishedApps"
        when: windowShown

        function init() {
            AppMock.reset()
        }

        function entry(id, title, pending) {
            return { id: id, title: title, iconSource: "", pending: pending === true, dedicated: false }
        }

        function status(panel) {
            const text = findChild(panel, "appsStatus")
            return text.visible ? text.text : ""
        }

        function test_statusTexts() {
            AppMock.setOn("applications", "loading", true)
            const panel = createTemporaryObject(panelComponent, scene)
            compare(status(panel), "Loading published apps…")
            compare(findChild(panel, "refreshApps").enabled, false)
            AppMock.setOn("applications", "loading", false)
            AppMock.setOn("applications", "ready", true)
            compare(status(panel), "No applications have been published on this host.")
            AppMock.setOn("applications", "entries", [entry("notepad", "Notepad"), entry("sticky", "Sticky Notes"),
                                                      entry("calc", "Calculator")])
            compare(status(panel), "")
            AppMock.setOn("applications", "error", "<b>The host could not load the published applications.</b>")
            compare(status(panel), "<b>The host could not load the published applications.</b>")
            compare(findChild(panel, "appsStatus").textFormat, Text.PlainText)
            verify(findChild(panel, "publishedApp_notepad").enabled, "the tiles stay usable under an error")
            verify(findChild(panel, "refreshApps").enabled)
            mouseClick(findChild(panel, "refreshApps"))
            compare(AppMock.callCount("applications.refresh"), 1)
        }

        function test_searchAndLaunch() {
            AppMock.setOn("applications", "ready", true)
            AppMock.setOn("applications", "entries", [entry("notepad", "Notepad"), entry("sticky", "Sticky Notes"),
                                                      entry("calc", "Calculator", true), entry("calc2", "Calculator")])
            const panel = createTemporaryObject(panelComponent, scene)
            compare(panel.entries.length, 4, "two entries with one title are both shown")
            const calc = findChild(panel, "publishedApp_calc")
            compare(calc.enabled, false)
            compare(findChild(calc, "appState").text, "Opening…")
            compare(findChild(calc, "appFallbackIcon").visible, true)
            const notepad = findChild(panel, "publishedApp_notepad")
            compare(notepad.Accessible.name, "Launch Notepad")
            compare(findChild(notepad, "appState").text, "Open app")
            compare([notepad.width, notepad.height], [152, 136])
            waitForRendering(panel)
            mouseMove(notepad, 20, 20)
            const tip = findChild(notepad, "appToolTip")
            tryCompare(tip, "visible", true)
            compare(tip.contentItem.textFormat, Text.PlainText)
            compare(tip.contentItem.text, "Notepad")
            mouseClick(notepad)
            compare(AppMock.lastCall("applications.launch"), ["notepad"])
            findChild(panel, "appsSearch").text = "NOTE"
            compare(panel.entries.map(e => e.id), ["notepad", "sticky"])
            findChild(panel, "appsSearch").text = "zzz"
            compare(status(panel), "No apps match your search.")
            grabImage(panel).save(TestOutputDir + "/overlay-published-apps.png")
        }
    }
}
