import QtQuick
import QtQuick.Layouts
import "TopologyGeometry.js" as Geometry

// The overlay's display arrangement: the remote displays drawn to scale at their
// desktop positions; every display but the primary can be dragged and docks against
// the others' edges. "Apply arrangement" sends the changed positions with
// App.moveMonitor; the applying state ends when the model reports the positions, when
// the host refuses or does not confirm one of these moves (App.monitorMoveFinished), or
// after 15 s.
ColumnLayout {
    id: page

    objectName: "displayTopology"

    property real availableHeight: 500
    property var displays: []
    property var positions: ({})
    property var selectedId: 0
    property bool dragging: false
    property bool applying: false
    readonly property bool dirty: {
        for (let i = 0; i < displays.length; ++i) {
            const d = displays[i]
            const p = positions[d.streamId]
            if (p && (p.x !== d.desktopX || p.y !== d.desktopY))
                return true
        }
        return false
    }
    // Stream ids of the moves sent by the last apply() whose outcome has not come yet.
    property var awaitedMoves: ({})

    function desktopPositions(list) {
        const map = {}
        for (let i = 0; i < list.length; ++i)
            map[list[i].streamId] = { x: list[i].desktopX, y: list[i].desktopY }
        return map
    }

    function reload() {
        const next = App.monitors.snapshot()
        let changed = next.length !== displays.length
        for (let i = 0; !changed && i < next.length; ++i) {
            let match = false
            for (let j = 0; j < displays.length; ++j) {
                const d = displays[j]
                if (d.streamId === next[i].streamId && d.pixelWidth === next[i].pixelWidth
                        && d.pixelHeight === next[i].pixelHeight) {
                    match = true
                    break
                }
            }
            changed = !match
        }
        if (changed || !dirty)
            positions = desktopPositions(next)
        displays = next
        if (!dirty) {
            applying = false
            applyTimeout.stop()
        }
    }

    function reset() {
        positions = desktopPositions(displays)
    }

    function move(id, x, y) {
        const copy = Object.assign({}, positions)
        copy[id] = Geometry.dock(displays, positions, id, x, y)
        positions = copy
    }

    function apply() {
        if (!dirty || applying)
            return
        applying = true
        const moves = []
        for (let i = 0; i < displays.length; ++i) {
            const d = displays[i]
            const p = positions[d.streamId]
            if (p && (p.x !== d.desktopX || p.y !== d.desktopY))
                moves.push({ id: d.streamId, x: Math.round(p.x), y: Math.round(p.y) })
        }
        const awaited = {}
        for (const m of moves)
            awaited[m.id] = true
        awaitedMoves = awaited
        applyTimeout.restart()
        // An outcome may arrive inside the call (a move that cannot be sent).
        for (const m of moves)
            App.moveMonitor(m.id, m.x, m.y)
    }

    // One of this page's moves got its outcome: a refused, failed or unconfirmed move
    // ends applying with the edits kept; accepted moves wait for the reported positions.
    function moveFinished(streamId, accepted) {
        if (!awaitedMoves[streamId])
            return
        const rest = Object.assign({}, awaitedMoves)
        delete rest[streamId]
        awaitedMoves = rest
        if (!accepted)
            applying = false
    }

    spacing: 12

    Timer {
        id: applyTimeout
        objectName: "applyTimeout"
        interval: 15000
        onTriggered: page.applying = false
    }

    Connections {
        target: App

        function onMonitorMoveFinished(streamId, accepted) {
            page.moveFinished(streamId, accepted)
        }
    }

    Connections {
        target: App.monitors

        function onRowsInserted() { page.reload() }
        function onRowsRemoved() { page.reload() }
        function onDataChanged() { page.reload() }
        function onModelReset() { page.reload() }
    }

    Component.onCompleted: reload()

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Text {
            Layout.fillWidth: true
            text: qsTr("Display arrangement")
            textFormat: Text.PlainText
            font.family: "Inter"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: "#f0f2f5"
        }

        VornButton {
            objectName: "resetTopology"
            dark: true
            text: qsTr("Reset")
            enabled: page.dirty && !page.applying
            onClicked: page.reset()
        }

        VornButton {
            objectName: "applyTopology"
            primary: true
            text: page.applying ? qsTr("Applying…") : qsTr("Apply arrangement")
            enabled: page.dirty && !page.applying
            onClicked: page.apply()
        }
    }

    Rectangle {
        id: arrangement
        objectName: "arrangementCanvas"

        property var frozenBounds: ({ left: 0, top: 0, width: 1920, height: 1080 })
        readonly property var currentBounds: {
            let left = 0
            let top = 0
            let right = 1
            let bottom = 1
            for (let i = 0; i < page.displays.length; ++i) {
                const d = page.displays[i]
                const p = page.positions[d.streamId]
                if (!p)
                    continue
                left = Math.min(left, p.x)
                top = Math.min(top, p.y)
                right = Math.max(right, p.x + d.pixelWidth)
                bottom = Math.max(bottom, p.y + d.pixelHeight)
            }
            return { left: left, top: top, width: right - left, height: bottom - top }
        }
        readonly property var bounds: page.dragging ? frozenBounds : currentBounds
        readonly property real factor: Math.min((width - 48) / bounds.width, (height - 48) / bounds.height)
        readonly property real originX: (width - bounds.width * factor) / 2
        readonly property real originY: (height - bounds.height * factor) / 2

        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(180, Math.min(480, page.availableHeight - 100))
        color: "#1c2026"
        radius: 10
        border.color: "#323b45"
        clip: true

        Canvas {
            id: gridLines
            anchors.fill: parent
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.strokeStyle = "#363b43"
                ctx.lineWidth = 1
                ctx.beginPath()
                for (let x = 0; x < width; x += 24) {
                    ctx.moveTo(x + 0.5, 0)
                    ctx.lineTo(x + 0.5, height)
                }
                for (let y = 0; y < height; y += 24) {
                    ctx.moveTo(0, y + 0.5)
                    ctx.lineTo(width, y + 0.5)
                }
                ctx.stroke()
            }
        }

        Repeater {
            model: page.displays

            Rectangle {
                id: screenRect

                required property var modelData
                required property int index
                readonly property var position: page.positions[modelData.streamId] || ({ x: modelData.desktopX,
                                                                                          y: modelData.desktopY })
                property point pressPoint: Qt.point(0, 0)
                property var pressPosition: ({ x: 0, y: 0 })

                objectName: "topologyDisplay" + index
                x: arrangement.originX + (position.x - arrangement.bounds.left) * arrangement.factor
                y: arrangement.originY + (position.y - arrangement.bounds.top) * arrangement.factor
                width: modelData.pixelWidth * arrangement.factor
                height: modelData.pixelHeight * arrangement.factor
                radius: 6
                color: modelData.streamId === page.selectedId ? "#344b58" : "#30353c"
                border.color: modelData.streamId === page.selectedId ? "#8ab4c6" : "#707986"

                Column {
                    anchors.centerIn: parent
                    spacing: 4

                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: String(screenRect.index + 1)
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 21
                        font.weight: Font.DemiBold
                        color: "white"
                    }

                    Text {
                        objectName: "topologySize"
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: screenRect.width > 105
                        text: screenRect.modelData.pixelWidth + " × " + screenRect.modelData.pixelHeight
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 10
                        color: "#cad8e2"
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    enabled: !page.applying
                    preventStealing: true
                    cursorShape: screenRect.modelData.primary ? Qt.PointingHandCursor : Qt.SizeAllCursor
                    onPressed: function (mouse) {
                        page.selectedId = screenRect.modelData.streamId
                        screenRect.pressPoint = mapToItem(arrangement, mouse.x, mouse.y)
                        screenRect.pressPosition = { x: screenRect.position.x, y: screenRect.position.y }
                        arrangement.frozenBounds = arrangement.currentBounds
                        page.dragging = true
                    }
                    onPositionChanged: function (mouse) {
                        if (!pressed || screenRect.modelData.primary)
                            return
                        const point = mapToItem(arrangement, mouse.x, mouse.y)
                        page.move(screenRect.modelData.streamId,
                                  screenRect.pressPosition.x + (point.x - screenRect.pressPoint.x) / arrangement.factor,
                                  screenRect.pressPosition.y + (point.y - screenRect.pressPoint.y) / arrangement.factor)
                    }
                    onReleased: page.dragging = false
                    onCanceled: page.dragging = false
                }
            }
        }
    }

    Text {
        Layout.fillWidth: true
        text: qsTr("Drag displays to dock their edges. Changes take effect only when you apply the arrangement.")
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 12
        color: "#bac1cb"
        wrapMode: Text.WordWrap
    }
}
