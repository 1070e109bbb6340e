import QtQuick
import QtQuick.Layouts

// Network page of the session overlay: the round-trip latency of the last minute as a
// graph, nine session statistics from the path telemetry, the repair summary and the
// video telemetry, and the frame-discard counters busiest first. Read-only.
ColumnLayout {
    id: root

    property var pingHistory: []
    readonly property var validPings: {
        const list = []
        const history = pingHistory || []
        for (let i = 0; i < history.length; ++i) {
            if (history[i] >= 0)
                list.push(history[i])
        }
        return list
    }
    readonly property real peak: validPings.length === 0 ? -1 : Math.max.apply(null, validPings)
    readonly property real average: {
        if (validPings.length === 0)
            return -1
        let sum = 0
        for (let i = 0; i < validPings.length; ++i)
            sum += validPings[i]
        return sum / validPings.length
    }
    readonly property var fec: App.fecRepair || ({})
    readonly property var path: App.path
    readonly property var discardRows: {
        const source = App.frameDiscardMetrics
        const rows = source ? Array.prototype.slice.call(source) : []
        const countOf = entry => {
            const n = entry && entry.count !== undefined ? Number(entry.count) : NaN
            return isNaN(n) ? 0 : n
        }
        return rows.sort((a, b) => countOf(b) - countOf(a))
    }
    readonly property var statistics: [
        [qsTr("Packet loss"), path && path.live ? Number(path.shardLossPercent).toFixed(2) + "%" : "—"],
        [qsTr("Recovered frames · 60 s"), wholeOrZero(fec.completed) > 0
            ? wholeOrZero(fec.repaired) + " / " + wholeOrZero(fec.completed) : "—"],
        [qsTr("Unrecoverable frames · 60 s"), wholeOrZero(fec.total) > 0 ? String(wholeOrZero(fec.lost)) : "—"],
        [qsTr("Recovery attempts · 60 s"), String(wholeOrZero(fec.idr) + wholeOrZero(fec.rfi) + wholeOrZero(fec.pli))],
        [qsTr("Delay above observed floor"), path && path.live ? ms(path.delayAboveFloorMs) : "—"],
        [qsTr("Longest video outage"), path && path.live ? ms(path.outageMaxMs) : "—"],
        [qsTr("Minimum observed RTT"), path && path.live ? ms(path.minimumRttMs) : "—"],
        [qsTr("Encode / decode"), App.hasVideoFrame
            ? App.encodeMs.toFixed(2) + " / " + App.decodeMs.toFixed(2) + " ms" : "—"],
        [qsTr("Received / decoded / presented · primary"), App.hasVideoFrame
            ? App.serverFps.toFixed(1) + " / " + App.decodedFps.toFixed(1) + " / " + App.fps.toFixed(1) + " fps"
            : "—"]
    ]

    function ms(value) {
        return value >= 0 ? Number(value).toFixed(1) + " ms" : "—"
    }

    function wholeOrZero(value) {
        const n = Number(value)
        return value === undefined || value === null || isNaN(n) ? 0 : Math.round(n)
    }

    spacing: 16

    RowLayout {
        Layout.fillWidth: true

        Text {
            text: qsTr("Connection performance")
            textFormat: Text.PlainText
            font.family: "Inter"
            font.pixelSize: 19
            font.weight: Font.DemiBold
            color: "#f0f5f9"
        }

        Item {
            Layout.fillWidth: true
        }

        Text {
            text: qsTr("Last 60 seconds")
            textFormat: Text.PlainText
            font.family: "Inter"
            font.pixelSize: 12
            color: "#a6afb9"
        }
    }

    Rectangle {
        objectName: "latencyCard"
        Layout.fillWidth: true
        Layout.preferredHeight: 208
        radius: 12
        color: "#30353c"

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            RowLayout {
                Layout.fillWidth: true

                Text {
                    text: qsTr("Round-trip latency")
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: "#f0f5f9"
                }

                Item {
                    Layout.fillWidth: true
                }

                Text {
                    objectName: "latencySummary"
                    text: qsTr("Now %1 · Average %2 · Peak %3").arg(root.ms(App.rttMs)).arg(root.ms(root.average))
                                                               .arg(root.ms(root.peak))
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 12
                    color: "#bac1cb"
                }
            }

            Canvas {
                id: latencyGraph
                objectName: "latencyGraph"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.role: Accessible.StaticText
                Accessible.name: qsTr("Latency over the last minute. Peak %1.").arg(root.ms(root.peak))

                readonly property real ceiling: Math.max(20, Math.ceil(root.peak / 20) * 20)

                Connections {
                    target: root
                    function onPingHistoryChanged() { latencyGraph.requestPaint() }
                }
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()

                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    const w = width
                    const h = height
                    const ceiling = root.peak < 0 ? 20 : Math.max(20, Math.ceil(root.peak / 20) * 20)
                    ctx.font = "11px Inter"
                    ctx.fillStyle = "#a6afb9"
                    ctx.fillText(ceiling + " ms", 0, 12)
                    ctx.fillText("0", 0, h - 2)
                    const left = 54
                    const bottom = h - 4
                    const range = h - 20
                    ctx.lineWidth = 1
                    ctx.strokeStyle = "#4a5058"
                    ctx.beginPath()
                    ctx.moveTo(left, bottom)
                    ctx.lineTo(w, bottom)
                    ctx.stroke()
                    if (root.validPings.length < 2) {
                        ctx.fillText(qsTr("Waiting for latency samples"), left, Math.max(20, h / 2))
                        return
                    }
                    const history = root.pingHistory
                    const n = Math.min(60, history.length)
                    const first = history.length - n
                    const xOf = i => left + (60 - n + i) * (w - left) / 59
                    ctx.lineWidth = 2
                    ctx.strokeStyle = "#8dbbd0"
                    ctx.beginPath()
                    let inRun = false
                    for (let i = 0; i < n; ++i) {
                        const v = history[first + i]
                        if (v < 0) {
                            inRun = false
                            continue
                        }
                        const y = bottom - v / ceiling * range
                        if (!inRun)
                            ctx.moveTo(xOf(i), y)
                        else
                            ctx.lineTo(xOf(i), y)
                        inRun = true
                    }
                    ctx.stroke()
                    for (let i = n - 1; i >= 0; --i) {
                        if (history[first + i] === root.peak) {
                            ctx.fillStyle = "#edb987"
                            ctx.beginPath()
                            ctx.arc(xOf(i), bottom - root.peak / ceiling * range, 3, 0, 2 * Math.PI)
                            ctx.fill()
                            break
                        }
                    }
                }
            }

            Text {
                Layout.fillWidth: true
                text: qsTr("One sample per second · gaps mean no RTT sample · amber point marks the peak")
                textFormat: Text.PlainText
                font.family: "Inter"
                font.pixelSize: 11
                color: "#a6afb9"
                wrapMode: Text.WordWrap
            }
        }
    }

    Text {
        text: qsTr("Session statistics")
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: "#f0f5f9"
    }

    GridLayout {
        id: statisticsGrid
        objectName: "statisticsGrid"
        Layout.fillWidth: true
        columns: root.width >= 680 ? 2 : 1
        columnSpacing: 24
        rowSpacing: 10

        // By count, as the discard rows below: the rows are rebuilt on every telemetry
        // change, and a row removed inside a layout of a hidden window would stay in the
        // layout's cache after it is gone.
        Repeater {
            model: root.statistics.length

            RowLayout {
                required property int index
                readonly property var modelData: root.statistics[index] || []

                objectName: "statistic" + index
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                spacing: 12

                Text {
                    objectName: "statisticLabel"
                    Layout.fillWidth: true
                    text: parent.modelData[0]
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 12
                    color: "#a6afb9"
                    wrapMode: Text.WordWrap
                }

                Text {
                    objectName: "statisticValue"
                    text: parent.modelData[1]
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: "#f0f5f9"
                }
            }
        }
    }

    Text {
        Layout.topMargin: 4
        text: qsTr("Discarded frames · last 60 seconds")
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: "#f0f5f9"
    }

    Text {
        Layout.fillWidth: true
        text: qsTr("Active discard causes are shown first. A dash means that the host did not report this counter.")
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 11
        color: "#a6afb9"
        wrapMode: Text.WordWrap
    }

    // One row per reason, kept while the counts change (see the statistics above).
    Repeater {
        model: root.discardRows.length

        Rectangle {
            id: discardRow

            required property int index
            readonly property var modelData: root.discardRows[index]
            readonly property string reasonText: modelData && modelData.reason ? String(modelData.reason)
                                                                              : qsTr("Unspecified discard")
            readonly property string countText: modelData && modelData.count !== undefined
                                                && modelData.count !== null ? String(modelData.count) : "—"
            readonly property bool active: Number(countText) > 0

            objectName: "discardRow" + index
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(44, reason.implicitHeight + 16)
            radius: 8
            color: active ? "#3b3432" : "#30353c"

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 12

                Text {
                    id: reason
                    objectName: "discardReason" + discardRow.index
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: discardRow.reasonText
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 12
                    color: discardRow.active ? "#f0d0b5" : "#c1c8d0"
                    wrapMode: Text.WordWrap
                }

                Text {
                    objectName: "discardCount" + discardRow.index
                    Layout.alignment: Qt.AlignVCenter
                    text: discardRow.countText
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: discardRow.active ? "#edb987" : "#f0f5f9"
                }
            }
        }
    }

    Text {
        Layout.fillWidth: true
        text: qsTr("Latency includes endpoint scheduling. Gaps mean no measurement was available. Recovery and discard counts cover the last minute.")
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 11
        color: "#a6afb9"
        wrapMode: Text.WordWrap
    }
}
