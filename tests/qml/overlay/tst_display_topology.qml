import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse
import "../../../src/qml/overlay/TopologyGeometry.js" as Geometry

// Display arrangement: the docking rule's cases, dragging against a frozen scale,
// apply with its moves in list order, and the applying state that ends only on the
// outcome of its own request (reported positions, a refused or unconfirmed move, the
// time-out), never on an error of something else.
Item {
    id: scene
    width: 900
    height: 700

    Component {
        id: pageComponent

        DisplayTopology {
            width: 860
        }
    }

    TestCase {
        name: "DisplayTopology"
        when: windowShown

        function init() {
            AppMock.reset()
        }

        function display(id, w, h, x, y, primary) {
            return { streamId: id, pixelWidth: w, pixelHeight: h, desktopX: x, desktopY: y, primary: primary }
        }

        function pair() {
            return [display(0, 1920, 1080, 0, 0, true), display(1, 1920, 1080, 1920, 0, false)]
        }

        function positionsOf(list) {
            const map = {}
            for (const d of list)
                map[d.streamId] = { x: d.desktopX, y: d.desktopY }
            return map
        }

        function test_dock_data() {
            return [
                { tag: "beside", x: 1900, y: 40, expected: { x: 1920, y: 40 } },
                { tag: "rounded", x: 2300.4, y: 700.6, expected: { x: 1920, y: 701 } },
                { tag: "below", x: 500, y: 1500, expected: { x: 500, y: 1080 } },
                { tag: "one pixel shared", x: 1920, y: 5000, expected: { x: 1919, y: 1080 } }
            ]
        }

        function test_dock(data) {
            const list = pair()
            compare(Geometry.dock(list, positionsOf(list), 1, data.x, data.y), data.expected)
        }

        function test_dockTieAndPrimary() {
            const list = [display(0, 1000, 1000, 0, 0, true), display(1, 1000, 1000, 1000, 0, false)]
            compare(Geometry.dock(list, positionsOf(list), 1, 0, 0), { x: -1000, y: 0 })
            compare(Geometry.dock(list, positionsOf(list), 0, 500, 500), { x: 0, y: 0 }, "the primary never moves")
        }

        function test_dragAndApply() {
            AppMock.setMonitors(pair())
            const page = createTemporaryObject(pageComponent, scene)
            const second = findChild(page, "topologyDisplay1")
            tryVerify(() => second.width > 0)
            compare(page.dirty, false)
            const canvas = findChild(page, "arrangementCanvas")
            const factor = canvas.factor
            const start = second.mapToItem(canvas, 10, 10)
            mousePress(canvas, start.x, start.y)
            compare(page.selectedId, 1)
            verify(page.dragging)
            mouseMove(canvas, start.x, start.y + 300 * factor)
            compare(canvas.factor, factor, "the scale stays while dragging")
            mouseMove(canvas, start.x, start.y + 600 * factor)
            mouseRelease(canvas, start.x, start.y + 600 * factor)
            compare(page.dragging, false)
            verify(page.dirty)
            const target = page.positions[1]
            compare(target.x, 1920)
            verify(Math.abs(target.y - 600) <= 2)
            grabImage(page).save(TestOutputDir + "/overlay-display-arrangement.png")
            mouseClick(findChild(page, "applyTopology"))
            verify(page.applying)
            compare(findChild(page, "applyTopology").text, "Applying…")
            compare(AppMock.callCount("moveMonitor"), 1, "the primary and displays in place are not sent")
            compare(AppMock.lastCall("moveMonitor"), [1, target.x, target.y])
            // An unrelated failure does not end this request, nor does another display
            // operation's failure text.
            AppMock.set("error", "Output device selection failed.")
            verify(page.applying)
            AppMock.set("error", "The host rejected the display operation (status 5).")
            verify(page.applying)
            // The host accepts the move; the page waits for the reported position.
            AppMock.finishMove(1, true)
            verify(page.applying)
            // The host reports the requested position.
            const moved = pair()
            moved[1].desktopY = target.y
            AppMock.changeMonitor(1, moved[1])
            compare(page.dirty, false)
            compare(page.applying, false)
            compare(findChild(page, "applyTimeout").running, false)
        }

        function test_applyEndsOnItsOwnError() {
            AppMock.setMonitors(pair())
            const page = createTemporaryObject(pageComponent, scene)
            page.move(1, 500, 1500)
            verify(page.dirty)
            page.apply()
            verify(page.applying)
            verify(findChild(page, "applyTimeout").running)
            AppMock.finishMove(0, false)
            verify(page.applying, "the outcome of a move this page did not send")
            AppMock.finishMove(1, false)
            compare(page.applying, false)
            verify(page.dirty, "the edited arrangement stays")
            page.apply()
            verify(page.applying)
            const timer = findChild(page, "applyTimeout")
            timer.interval = 20
            timer.restart()
            tryCompare(page, "applying", false)
        }

        function test_reloadKeepsOrDropsEdits() {
            AppMock.setMonitors(pair())
            const page = createTemporaryObject(pageComponent, scene)
            page.move(1, 500, 1500)
            AppMock.changeMonitor(0, pair()[0])
            verify(page.dirty, "an unchanged data change keeps the edits")
            const resized = pair()[1]
            resized.pixelWidth = 1280
            AppMock.changeMonitor(1, resized)
            compare(page.dirty, false, "a resize discards them")
        }

        function test_primaryOnlyAndEmpty() {
            const empty = createTemporaryObject(pageComponent, scene)
            compare(findChild(empty, "applyTopology").enabled, false)
            compare(findChild(empty, "resetTopology").enabled, false)
            AppMock.setMonitors([display(0, 1920, 1080, 0, 0, true)])
            empty.move(0, 500, 500)
            compare(empty.dirty, false)
        }
    }
}
