import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The metric grid (captions, units, icons, columns by width) and the network details
// (latency summary and graph, the nine statistics with their dashes, the discard list
// busiest first).
Item {
    id: scene
    width: 1100
    height: 900

    Component {
        id: gridComponent

        MetricGrid {
            width: 800
        }
    }

    Component {
        id: networkComponent

        NetworkDetails {
            width: 900
        }
    }

    TestCase {
        name: "MetricsAndNetwork"
        when: windowShown

        function init() {
            AppMock.reset()
        }

        function statistic(details, index) {
            return findChild(findChild(details, "statistic" + index), "statisticValue").text
        }

        function test_metricGrid() {
            const grid = createTemporaryObject(gridComponent, scene)
            compare(grid.implicitHeight, 0, "no tile, no height")
            grid.metrics = [["Presented / received", "60 / 59", "fps", "monitor"], ["Plain", "12", ""],
                            ["Three", "1", "ms"], ["Four", "2", "ms"], ["Five", "3", "ms"]]
            const first = findChild(grid, "metricTile0")
            compare(findChild(first, "metricCaption").text, "PRESENTED / RECEIVED")
            compare(findChild(first, "metricUnit").text, "fps")
            const plain = findChild(grid, "metricTile1")
            compare(findChild(plain, "metricIcon").name, "activity")
            compare(findChild(plain, "metricUnit").visible, false)
            tryCompare(first, "height", 62)
            grid.width = 760
            compare(grid.columns, 3)
            grid.width = 759
            compare(grid.columns, 2)
            grid.columns = 3
            grid.width = 760
            waitForRendering(grid)
            const fourth = findChild(grid, "metricTile3")
            const fifth = findChild(grid, "metricTile4")
            compare(fourth.x, first.x, "the second row starts in the first column")
            compare(fourth.width, first.width)
            compare(fifth.width, first.width)
            verify(fourth.y > first.y)
        }

        function test_latencySummary() {
            const details = createTemporaryObject(networkComponent, scene)
            const summary = findChild(details, "latencySummary")
            compare(summary.text, "Now — · Average — · Peak —")
            compare(findChild(details, "latencyGraph").Accessible.name, "Latency over the last minute. Peak —.")
            details.pingHistory = [10, -1, 20, 20, -1]
            AppMock.set("rttMs", 12)
            compare(details.peak, 20)
            compare(summary.text, "Now 12.0 ms · Average 16.7 ms · Peak 20.0 ms")
            details.pingHistory = [37.5]
            compare(findChild(details, "latencyGraph").ceiling, 40)
            compare(summary.text, "Now 12.0 ms · Average 37.5 ms · Peak 37.5 ms")
            details.pingHistory = [40, 3]
            compare(findChild(details, "latencyGraph").ceiling, 40)
            details.pingHistory = [12, 3]
            compare(findChild(details, "latencyGraph").ceiling, 20)
            grabImage(details).save(TestOutputDir + "/network-details.png")
        }

        function test_statisticsBeforeTelemetry() {
            const details = createTemporaryObject(networkComponent, scene)
            const expected = ["—", "—", "—", "0", "—", "—", "—", "—", "—"]
            for (let i = 0; i < 9; ++i)
                compare(statistic(details, i), expected[i], "row " + i)
        }

        function test_statisticsLive() {
            AppMock.setOn("path", "live", true)
            AppMock.setOn("path", "shardLossPercent", 0.4)
            AppMock.setOn("path", "delayAboveFloorMs", 12)
            AppMock.setOn("path", "outageMaxMs", 250.25)
            AppMock.setOn("path", "minimumRttMs", 8.44)
            AppMock.set("fecRepair", { completed: 1800, repaired: 3, total: 1801, lost: 1, idr: 1, rfi: "—", pli: 2 })
            AppMock.set("hasVideoFrame", true)
            AppMock.set("encodeMs", 4.1)
            AppMock.set("decodeMs", 2.35)
            AppMock.set("serverFps", 60)
            AppMock.set("decodedFps", 59.8)
            AppMock.set("fps", 59.8)
            const details = createTemporaryObject(networkComponent, scene)
            const expected = ["0.40%", "3 / 1800", "1", "3", "12.0 ms", "250.3 ms", "8.4 ms", "4.10 / 2.35 ms",
                              "60.0 / 59.8 / 59.8 fps"]
            for (let i = 0; i < 9; ++i)
                compare(statistic(details, i), expected[i], "row " + i)
        }

        function test_statisticsColumns() {
            const details = createTemporaryObject(networkComponent, scene)
            details.width = 679
            compare(findChild(details, "statisticsGrid").columns, 1)
            details.width = 680
            compare(findChild(details, "statisticsGrid").columns, 2)
        }

        function test_discardList() {
            AppMock.set("frameDiscardMetrics", [{ reason: "five", count: 5 }, { reason: "dash", count: "—" },
                                                { reason: "zero", count: 0 }, { reason: "<b>twelve</b>", count: 12 },
                                                { count: 1 }])
            const details = createTemporaryObject(networkComponent, scene)
            compare(findChild(details, "discardReason0").text, "<b>twelve</b>")
            compare(findChild(details, "discardReason0").textFormat, Text.PlainText)
            compare(findChild(details, "discardReason1").text, "five")
            compare(findChild(details, "discardReason2").text, "Unspecified discard")
            verify(Qt.colorEqual(findChild(details, "discardRow0").color, "#3b3432"))
            verify(Qt.colorEqual(findChild(details, "discardCount0").color, "#edb987"))
            const rest = [findChild(details, "discardReason3").text, findChild(details, "discardReason4").text].sort()
            compare(rest, ["dash", "zero"])
            verify(Qt.colorEqual(findChild(details, "discardRow3").color, "#30353c"))
            AppMock.set("frameDiscardMetrics", [{ reason: "A very long reason ".repeat(30), count: 1 }])
            tryVerify(() => findChild(details, "discardRow0").height > 44, 5000, "a long reason grows its row")
            AppMock.set("frameDiscardMetrics", null)
            compare(findChild(details, "discardRow0"), null)
        }
    }
}
