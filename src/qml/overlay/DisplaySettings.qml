import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts

// Body of the overlay's "displays" detail: the remote displays as tiles, an add tile,
// and the form of the selected display (resolution, refresh rate, quality, HEVC, 4:4:4,
// HDR10), sent with App.reconfigureMonitor; the host's verdict for that stream ends the
// wait. A display's real size and refresh rate are shown and sent as they are, even when
// the tables lack them. The form changes only its display: the global video preferences
// are left to the global settings.
ColumnLayout {
    id: page

    objectName: "displaySettings"

    property var displays: []
    property var selectedId: 0
    property var selected: null
    property bool dirty: false
    property bool pending: false
    // The stream whose verdict is awaited; the selection may move meanwhile.
    property var pendingStreamId: -1
    property var requested: null
    property string feedback: ""

    readonly property var sizes: [[1024, 768], [1280, 720], [1366, 768], [1600, 900], [1920, 1080],
                                  [1920, 1200], [2560, 1440], [2560, 1600], [3440, 1440], [3840, 2160]]
    readonly property var refreshRates: [30, 60, 75, 120, 144, 240]
    readonly property bool wide: width >= 700
    // The selected display's size when the table lacks it: offered as its own entry.
    readonly property var extraSize: {
        if (!selected)
            return null
        for (let i = 0; i < sizes.length; ++i) {
            if (sizes[i][0] === selected.pixelWidth && sizes[i][1] === selected.pixelHeight)
                return null
        }
        return [selected.pixelWidth, selected.pixelHeight]
    }
    readonly property var resolutionEntries: {
        const list = [qsTr("Automatic (fit window)")]
        for (let i = 0; i < sizes.length; ++i)
            list.push(sizes[i][0] + " × " + sizes[i][1])
        if (extraSize)
            list.push(extraSize[0] + " × " + extraSize[1])
        return list
    }
    // The table's rates and, when it lacks it, the selected display's own rate, in order.
    readonly property var rateEntries: {
        const list = refreshRates.slice()
        if (selected && list.indexOf(selected.fps) < 0 && selected.fps > 0) {
            list.push(selected.fps)
            list.sort((a, b) => a - b)
        }
        return list
    }

    signal openMonitor(var streamId)

    function isSelected(d) {
        return selected !== null && d !== null && d.streamId === selectedId
    }

    function reload() {
        displays = App.monitors.snapshot()
        let found = null
        for (let i = 0; i < displays.length; ++i) {
            if (displays[i].streamId === selectedId) {
                found = displays[i]
                break
            }
        }
        if (found === null)
            select(displays.length > 0 ? displays[0] : null)
        else if (!dirty)
            select(found)
    }

    function select(d) {
        selected = d
        selectedId = d ? d.streamId : 0
        dirty = false
        feedback = ""
        if (!d)
            return
        let entry = 0
        if (!(d.primary === true && App.autoResolution)) {
            entry = -1
            for (let i = 0; i < sizes.length; ++i) {
                if (sizes[i][0] === d.pixelWidth && sizes[i][1] === d.pixelHeight)
                    entry = i + 1
            }
            if (entry < 0)
                entry = sizes.length + 1 // the display's own size
        }
        resolution.currentIndex = entry
        refresh.currentIndex = Math.max(0, rateEntries.indexOf(d.fps))
        hevc.checked = d.codec === "H.265"
        quality.currentIndex = Math.max(0, Math.min(2, d.quality))
        chroma444.checked = d.chroma === 1
        hdr.checked = d.hdr === true
    }

    // The rate a new display asks for: the screen's nearest rate on Windows, where the
    // screen reports it reliably; 60 elsewhere.
    function defaultRefreshRate() {
        if (Qt.platform.os !== "windows")
            return 60
        const rate = page.Window.window && page.Window.window.screen ? page.Window.window.screen.refreshRate : 0
        return nearestRefreshRate(rate)
    }

    // The table's rate nearest to a screen's rate; 60 when none is reported or it is
    // below 30. A tie keeps the lower rate.
    function nearestRefreshRate(rate) {
        if (!(rate >= 30))
            return 60
        let best = refreshRates[0]
        let distance = Math.abs(rate - best)
        for (let i = 1; i < refreshRates.length; ++i) {
            const d = Math.abs(rate - refreshRates[i])
            if (d < distance) {
                best = refreshRates[i]
                distance = d
            }
        }
        return best
    }

    function add() {
        if (displays.length >= 4 || App.monitorCreationPending)
            return
        App.createMonitor(1280, 720, defaultRefreshRate(), 1, 0, 0, false, 0)
    }

    function apply() {
        if (!selected || !dirty)
            return
        const automatic = selected.primary === true && resolution.currentIndex === 0
        let width = selected.pixelWidth
        let height = selected.pixelHeight
        if (resolution.currentIndex >= 1 && resolution.currentIndex <= sizes.length) {
            width = sizes[resolution.currentIndex - 1][0]
            height = sizes[resolution.currentIndex - 1][1]
        }
        const fps = rateEntries[Math.max(0, refresh.currentIndex)]
        const streamId = selectedId
        const choices = { automatic: automatic, hevc: hevc.checked, chroma: chroma444.checked, hdr: hdr.checked }
        const accepted = App.reconfigureMonitor(streamId, width, height, fps, hevc.checked ? 2 : 1,
                                                quality.currentIndex, hevc.checked && chroma444.checked ? 1 : 0,
                                                hevc.checked && hdr.checked, -1)
        if (accepted) {
            requested = choices
            pendingStreamId = streamId
            pending = true
            dirty = false
            feedback = qsTr("Configuration requested. Waiting for the host.")
        } else {
            dirty = false
            reload()
            feedback = qsTr("Configuration was not accepted. Previous settings restored.")
        }
    }

    enabled: !pending
    spacing: 12

    Connections {
        target: App

        function onMonitorConfigurationFinished(streamId, accepted) {
            if (!page.pending || streamId !== page.pendingStreamId)
                return
            page.pending = false
            page.pendingStreamId = -1
            // An accepted configuration becomes the video preferences of the next
            // connections; only "Automatic" applied to the primary keeps automatic
            // resolution on.
            if (accepted && page.requested) {
                App.autoResolution = page.requested.automatic
                App.preferHevc = page.requested.hevc
                App.video444 = page.requested.chroma
                App.videoHdr = page.requested.hdr
            }
            page.dirty = false
            page.reload()
            page.feedback = accepted ? qsTr("Configuration applied.")
                                     : qsTr("Configuration was not accepted. Previous settings restored.")
            page.requested = null
        }
    }

    Connections {
        target: App.monitors

        function onRowsInserted() {
            page.dirty = false
            page.reload()
            if (page.displays.length > 0)
                page.select(page.displays[page.displays.length - 1])
        }
        function onRowsRemoved() { page.reload() }
        function onDataChanged() { page.reload() }
        function onModelReset() { page.reload() }
    }

    Component.onCompleted: reload()

    GridLayout {
        objectName: "displayTiles"
        Layout.fillWidth: true
        columns: page.wide ? 5 : 3
        rowSpacing: 8
        columnSpacing: 8

        Repeater {
            model: page.displays

            VornButton {
                id: tile

                required property var modelData
                required property int index

                objectName: "displayTile" + index
                dark: true
                selected: modelData.streamId === page.selectedId
                Layout.fillWidth: true
                Layout.preferredWidth: 150
                Layout.preferredHeight: 76
                Accessible.name: qsTr("Display %1%2, %3 by %4, %5 Hz").arg(index + 1)
                                 .arg(modelData.primary ? qsTr(", primary") : "")
                                 .arg(modelData.pixelWidth).arg(modelData.pixelHeight).arg(modelData.fps)
                onClicked: page.select(modelData)

                contentItem: Item {
                    Column {
                        anchors.centerIn: parent
                        spacing: 4

                        Row {
                            anchors.horizontalCenter: parent.horizontalCenter
                            spacing: 6

                            VornIcon {
                                name: "monitor"
                                size: 16
                            }

                            Text {
                                text: qsTr("Display %1").arg(tile.index + 1)
                                textFormat: Text.PlainText
                                font.family: "Inter"
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                                color: "#eef0f4"
                            }
                        }

                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: tile.modelData.pixelWidth + " × " + tile.modelData.pixelHeight
                            textFormat: Text.PlainText
                            font.family: "Inter"
                            font.pixelSize: 11
                            color: "#bac1cb"
                        }

                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: tile.modelData.primary ? qsTr("Primary") : tile.modelData.fps + " Hz"
                            textFormat: Text.PlainText
                            font.family: "Inter"
                            font.pixelSize: 10
                            color: "#bac1cb"
                        }
                    }
                }
            }
        }

        VornButton {
            objectName: "addDisplay"
            dark: true
            enabled: page.displays.length < 4 && !App.monitorCreationPending
            Layout.fillWidth: true
            Layout.preferredWidth: 150
            Layout.preferredHeight: 76
            Accessible.name: qsTr("Add display, H.264, 1280 by 720, 60 Hz")
            onClicked: page.add()

            contentItem: Item {
                Column {
                    anchors.centerIn: parent
                    spacing: 6

                    VornIcon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: "plus"
                        size: 18
                    }

                    Text {
                        objectName: "addDisplayText"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: App.monitorCreationPending ? qsTr("Creating…") : qsTr("Add display")
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 12
                        color: "#eef0f4"
                    }

                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "720p · 60 Hz · H.264"
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 10
                        color: "#bac1cb"
                    }
                }
            }
        }
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: "#41464e"
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8

        GridLayout {
            objectName: "displayForm"
            visible: page.selected !== null
            Layout.fillWidth: true
            columns: page.wide ? 4 : 2
            rowSpacing: 8
            columnSpacing: 16

            Text {
                text: qsTr("Resolution")
                textFormat: Text.PlainText
                color: "#c0cfda"
                font.family: "Inter"
                font.pixelSize: 13
            }

            VornComboBox {
                id: resolution
                objectName: "displayResolution"
                Layout.fillWidth: true
                model: page.resolutionEntries
                Accessible.name: qsTr("Resolution")
                onActivated: page.dirty = true
            }

            Text {
                text: qsTr("Refresh rate")
                textFormat: Text.PlainText
                color: "#c0cfda"
                font.family: "Inter"
                font.pixelSize: 13
            }

            VornComboBox {
                id: refresh
                objectName: "displayRefresh"
                Layout.fillWidth: true
                model: page.rateEntries.map(rate => rate + " Hz")
                Accessible.name: qsTr("Refresh rate")
                onActivated: page.dirty = true
            }

            Text {
                text: qsTr("Quality")
                textFormat: Text.PlainText
                color: "#c0cfda"
                font.family: "Inter"
                font.pixelSize: 13
            }

            VornComboBox {
                id: quality
                objectName: "displayQuality"
                Layout.fillWidth: true
                model: [qsTr("Speed"), qsTr("Balanced"), qsTr("Quality")]
                Accessible.name: qsTr("Quality")
                onActivated: page.dirty = true
            }

            Text {
                text: qsTr("Video format")
                textFormat: Text.PlainText
                color: "#c0cfda"
                font.family: "Inter"
                font.pixelSize: 13
            }

            Row {
                spacing: 16

                VornSwitch {
                    id: hevc
                    objectName: "displayHevc"
                    text: "HEVC"
                    Accessible.name: "HEVC"
                    onToggled: page.dirty = true
                }

                VornSwitch {
                    id: chroma444
                    objectName: "displayChroma444"
                    text: "4:4:4"
                    Accessible.name: qsTr("4:4:4 chroma")
                    enabled: hevc.checked
                    opacity: enabled ? 1 : 0.3
                    onToggled: page.dirty = true
                }

                VornSwitch {
                    id: hdr
                    objectName: "displayHdr"
                    text: "HDR10"
                    Accessible.name: "HDR10"
                    enabled: hevc.checked
                    onToggled: page.dirty = true
                }
            }
        }

        RowLayout {
            visible: page.selected !== null
            Layout.fillWidth: true

            VornButton {
                objectName: "resetDisplay"
                dark: true
                text: qsTr("Reset")
                enabled: page.dirty
                onClicked: {
                    page.dirty = false
                    page.reload()
                }
            }

            Item {
                Layout.fillWidth: true
            }

            VornButton {
                objectName: "applyDisplay"
                primary: true
                text: qsTr("Apply changes")
                enabled: page.dirty && !App.monitorCreationPending
                onClicked: page.apply()
            }
        }

        Text {
            objectName: "displayFeedback"
            visible: page.feedback !== ""
            Layout.fillWidth: true
            text: page.feedback
            textFormat: Text.PlainText
            color: "#a9ccdd"
            wrapMode: Text.WordWrap
            font.family: "Inter"
            font.pixelSize: 13
        }

        RowLayout {
            objectName: "windowRow"
            visible: page.selected !== null && page.selected.primary !== true
            spacing: 8

            VornButton {
                objectName: "openDisplayWindow"
                dark: true
                text: qsTr("Open window")
                onClicked: page.openMonitor(page.selectedId)
            }

            VornButton {
                objectName: "removeDisplay"
                dark: true
                danger: true
                text: qsTr("Remove")
                onClicked: removeConfirm.open()
            }
        }
    }

    Dialog {
        id: removeConfirm
        objectName: "removeConfirm"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: qsTr("Remove this display?")
        standardButtons: Dialog.Cancel | Dialog.Ok
        onAccepted: App.removeMonitor(page.selectedId)

        Text {
            width: 300
            text: qsTr("Its remote windows may move to another display.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: "Inter"
            font.pixelSize: 13
        }
    }
}
