import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts

// The in-session overlay: a translucent layer over the session view with live
// statistics, settings and session controls. While open it owns the session's input
// (App.input.overlayOwner), so the input controller suspends capture. A one-second
// sampler keeps the latency and frame-time histories whether the overlay is open or
// not. The Session page's cards grow into a detail panel (the morph, driven by the one
// number `morphProgress`) and shrink back into their card on "Back".
// Thread contract: GUI thread only, like all QML.
Pane {
    id: overlay

    objectName: "sessionOverlay"

    property bool opened: false
    property bool applicationsMode: false
    readonly property bool animationsEnabled: !App.reducedMotion
    property string detail: ""
    property bool expanded: false
    property var displays: []
    property var frameHistory: []
    property var pingHistory: []
    property var returnFocus: null
    property var cardSnapshot: null
    property int captureSerial: 0
    property rect sourceRect: Qt.rect(24, 0, 250, 140)
    property real morphProgress: 0
    readonly property real detailReveal: Math.max(0, Math.min(1, (morphProgress - 0.35) / 0.65))
    // The pager's current page (0 Session, 1 Topology or Apps, 2 Network).
    readonly property int currentPage: pager.currentIndex
    readonly property var pages: [qsTr("Session"), applicationsMode ? qsTr("Apps") : qsTr("Topology"),
                                  qsTr("Network")]
    readonly property var primaryDisplay: {
        const list = displays || []
        for (let i = 0; i < list.length; ++i) {
            if (list[i] && list[i].primary === true)
                return list[i]
        }
        return null
    }
    readonly property string route: App.routeLabel === "" ? qsTr("Negotiating route")
                                  : App.routeLabel === "Relay" ? qsTr("Relay") : qsTr("Direct")
    readonly property string clockText: {
        const s = Math.max(0, Math.floor(Number(App.sessionSeconds)))
        const pad = n => (n < 10 ? "0" : "") + n
        return pad(Math.floor(s / 3600)) + ":" + pad(Math.floor(s / 60) % 60) + ":" + pad(s % 60)
    }
    // What the transport states about the session's protection: the session is up
    // over DTLS-SRTP, and the host's DTLS certificate matched the fingerprint of the
    // answer that the service returned. A claim the controller does not make (false
    // or an absent property) is never shown as verified.
    readonly property bool transportEncrypted: App.connectionState === "connected" && App.transportEncrypted === true
    readonly property bool hostIdentityVerified: transportEncrypted && App.hostIdentityVerified === true
    readonly property string statusLine: (App.rttMs >= 0 ? Math.round(App.rttMs) + " ms" : "— ms") + " · "
        + (App.fecRepair && Number(App.fecRepair.total) > 0
           ? Number(App.fecRepair.lossPercent).toFixed(2) + "% AU loss" : qsTr("Awaiting telemetry"))

    signal openMonitor(var streamId)
    signal toggleFullscreen()
    signal resumed()

    function toggle() {
        if (opened)
            closeOverlay()
        else
            openOverlay()
    }

    function openOverlay() {
        App.input.overlayOwner = overlay
        opened = true
        overlay.forceActiveFocus(Qt.OtherFocusReason)
    }

    function closeOverlay() {
        captureSerial += 1
        if (!expanded && detail !== "" && morphProgress === 0)
            finishBack()
        opened = false
        if (App.input.overlayOwner === overlay) {
            App.input.overlayOwner = null
            resumed()
        }
    }

    function refreshDisplays() {
        displays = App.monitors.snapshot()
    }

    function showPage(index) {
        captureSerial += 1
        finishBack()
        expanded = false
        pager.currentIndex = index
    }

    function cardRect(card) {
        const point = card.mapToItem(stage, 0, 0)
        return Qt.rect(point.x, point.y, card.width, card.height)
    }

    function expandCard(name, card) {
        const serial = captureSerial + 1
        captureSerial = serial
        sourceRect = cardRect(card)
        returnFocus = card
        card.grabToImage(function (result) {
            if (serial !== overlay.captureSerial || !overlay.opened)
                return
            overlay.cardSnapshot = result
            overlay.detail = name
            overlay.expanded = false
            card.morphHidden = true
            detailScroll.contentItem.contentY = 0
            Qt.callLater(function () {
                if (serial === overlay.captureSerial && overlay.opened)
                    overlay.expanded = true
            })
        })
    }

    function back() {
        captureSerial += 1
        if (returnFocus)
            sourceRect = cardRect(returnFocus)
        expanded = false
        if (!animationsEnabled || morphProgress === 0)
            finishBack()
    }

    function finishBack() {
        detail = ""
        if (returnFocus) {
            returnFocus.morphHidden = false
            returnFocus.forceActiveFocus(Qt.OtherFocusReason)
        }
        cardSnapshot = null
    }

    function eyebrowFor(name) {
        switch (name) {
        case "displays": return qsTr("OUTPUT & QUALITY")
        case "performance": return qsTr("LIVE TELEMETRY")
        case "security": return qsTr("CONNECTION TRUST")
        case "sound": return qsTr("AUDIO ROUTING")
        case "input": return qsTr("KEYBOARD & POINTER")
        case "clipboard": return qsTr("SHARED CLIPBOARD")
        }
        return ""
    }

    function titleFor(name) {
        switch (name) {
        case "displays": return qsTr("Display")
        case "performance": return qsTr("Performance")
        case "security": return qsTr("Security")
        case "sound": return qsTr("Sound")
        case "input": return qsTr("Input")
        case "clipboard": return qsTr("Clipboard")
        }
        return ""
    }

    function contentFor(name) {
        switch (name) {
        case "displays": return displayDetails
        case "performance": return performanceDetails
        case "security": return securityDetails
        case "sound": return soundDetails
        case "input": return inputDetails
        case "clipboard": return clipboardDetails
        }
        return null
    }

    function shortEncoder(name) {
        return String(name).replace("NVIDIA ", "").replace("AMD ", "").replace("Intel ", "")
                           .replace("Media Foundation", "MF").replace(" (software)", "")
    }

    padding: 0
    z: 10
    font.family: "Inter"
    font.pixelSize: 13
    palette.window: "#292e35"
    palette.base: "#30353c"
    palette.text: "#edf0f4"
    palette.windowText: "#edf0f4"
    palette.button: "#30353c"
    palette.buttonText: "#edf0f4"
    palette.highlight: "#416178"
    palette.highlightedText: "white"
    visible: opened || opacity > 0
    enabled: opened
    focus: opened
    opacity: opened ? 1 : 0

    Behavior on opacity {
        NumberAnimation {
            duration: overlay.animationsEnabled ? 180 : 0
            easing.type: Easing.InOutCubic
        }
    }

    background: Rectangle {
        color: "#bf101318"
    }

    Keys.onPressed: function (event) {
        if (event.key !== Qt.Key_Escape)
            return
        event.accepted = true
        if (overlay.detail !== "")
            overlay.back()
        else
            overlay.closeOverlay()
    }

    onOpenedChanged: {
        if (opened)
            refreshDisplays()
    }

    onExpandedChanged: {
        morphAnimation.stop()
        if (!animationsEnabled || detail === "") {
            morphProgress = expanded ? 1 : 0
            return
        }
        morphAnimation.from = morphProgress
        morphAnimation.to = expanded ? 1 : 0
        morphAnimation.duration = expanded ? 160 : 130
        morphAnimation.start()
    }

    onMorphProgressChanged: {
        if (!expanded && morphProgress === 0 && detail !== "")
            finishBack()
    }

    Component.onCompleted: refreshDisplays()
    Component.onDestruction: {
        if (App.input.overlayOwner === overlay)
            App.input.overlayOwner = null
    }

    NumberAnimation {
        id: morphAnimation
        objectName: "morphAnimation"
        target: overlay
        property: "morphProgress"
        easing.type: Easing.OutCubic
    }

    Connections {
        target: App.input

        function onOverlayRequested() {
            if (!overlay.applicationsMode && App.hasVideoFrame)
                overlay.toggle()
        }

        function onOverlayOwnerChanged() {
            if (overlay.opened && App.input.overlayOwner !== overlay)
                overlay.opened = false
        }
    }

    Connections {
        target: App

        function onConnectionChanged() {
            if (App.connectionState !== "connected") {
                overlay.pingHistory = []
                overlay.frameHistory = []
            }
        }
    }

    Connections {
        target: App.monitors

        function onRowsInserted() { overlay.refreshDisplays() }
        function onRowsRemoved() { overlay.refreshDisplays() }
        function onDataChanged() { overlay.refreshDisplays() }
        function onModelReset() { overlay.refreshDisplays() }
    }

    Timer {
        id: sampler
        objectName: "sampler"
        interval: 1000
        repeat: true
        running: App.connectionState === "connected"
                 && (overlay.applicationsMode ? App.sessionMode === "applications"
                                              : App.sessionMode !== "applications")
        onTriggered: {
            overlay.pingHistory = overlay.pingHistory.slice(-59).concat([App.rttMs])
            if (App.hasVideoFrame)
                overlay.frameHistory = overlay.frameHistory.slice(-59).concat([App.encodeMs + App.decodeMs])
        }
    }

    // Clicks and wheel turns that no control handles stop here.
    MouseArea {
        objectName: "inputShield"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onWheel: function (wheel) { wheel.accepted = true }
    }

    component FactRow: RowLayout {
        property string caption: ""
        property string value: ""

        Layout.fillWidth: true
        Layout.preferredWidth: 0
        Layout.preferredHeight: 28
        spacing: 12

        Text {
            objectName: "factCaption"
            text: parent.caption
            textFormat: Text.PlainText
            font.family: "Inter"
            font.pixelSize: 12
            color: "#bac1cb"
        }

        Text {
            objectName: "factValue"
            Layout.fillWidth: true
            text: parent.value
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideRight
            font.family: "Inter"
            font.pixelSize: 12
            font.weight: Font.Medium
            color: "#edf0f4"
        }
    }

    component Caption: Text {
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: "#bac1cb"
        wrapMode: Text.WordWrap
    }

    component SmallHeading: Text {
        textFormat: Text.PlainText
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: "#b6bdc7"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 20
        anchors.bottomMargin: 12
        spacing: 16

        // 1. Header.
        Item {
            id: header
            Layout.fillWidth: true
            Layout.preferredHeight: 60

            Rectangle {
                id: capsule
                objectName: "headerCapsule"
                anchors.centerIn: parent
                width: Math.min(490, header.width - 130)
                height: 60
                radius: 16
                color: "#e62a2e35"
                border.color: "#51565f"

                Row {
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8

                    VornButton {
                        objectName: "fullscreenButton"
                        visible: !overlay.applicationsMode
                        dark: true
                        iconName: "maximize"
                        Accessible.name: qsTr("Fullscreen")
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Fullscreen · F11")
                        onClicked: overlay.toggleFullscreen()
                    }

                    VornButton {
                        objectName: "disconnectButton"
                        dark: true
                        danger: true
                        iconName: "stop"
                        Accessible.name: qsTr("Disconnect")
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Disconnect")
                        onClicked: disconnectConfirm.open()
                    }
                }

                Text {
                    objectName: "sessionClock"
                    anchors.centerIn: parent
                    text: overlay.clockText
                    textFormat: Text.PlainText
                    font.family: "JetBrains Mono"
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                    color: "#f5f6f8"
                }

                Column {
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 130
                    spacing: 3

                    RowLayout {
                        width: parent.width
                        spacing: 5

                        Text {
                            objectName: "hostName"
                            Layout.fillWidth: true
                            text: App.activeHostName
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignRight
                            elide: Text.ElideRight
                            font.family: "Inter"
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: "#f0f2f5"
                        }

                        VornIcon {
                            name: "monitor"
                            size: 14
                            tint: "#88bbd1"
                        }
                    }

                    RowLayout {
                        width: parent.width
                        spacing: 5

                        Text {
                            objectName: "sessionUser"
                            Layout.fillWidth: true
                            text: App.sessionUser
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignRight
                            elide: Text.ElideRight
                            font.family: "Inter"
                            font.pixelSize: 11
                            color: "#bbc1ca"
                        }

                        VornIcon {
                            name: "user"
                            size: 13
                            tint: "#bbc1ca"
                        }
                    }
                }
            }

            Row {
                anchors.right: parent.right
                anchors.rightMargin: 24
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12

                Column {
                    objectName: "backToSession"
                    visible: overlay.width >= 1280
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4

                    Text {
                        anchors.right: parent.right
                        text: qsTr("Back to session")
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: "#f0f2f5"
                    }

                    Text {
                        objectName: "routeText"
                        anchors.right: parent.right
                        text: overlay.route
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 12
                        color: "#c0c6cf"
                    }

                    Text {
                        objectName: "statusLine"
                        anchors.right: parent.right
                        text: overlay.statusLine
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 12
                        color: "#c0c6cf"
                    }
                }

                VornButton {
                    objectName: "closeOverlay"
                    anchors.verticalCenter: parent.verticalCenter
                    dark: true
                    iconName: "x"
                    implicitWidth: 40
                    implicitHeight: 40
                    Accessible.name: qsTr("Close overlay")
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Back to session · Ctrl + Shift + Q")
                    onClicked: overlay.closeOverlay()
                }
            }
        }

        // 2. Tab row.
        Rectangle {
            objectName: "tabRow"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: tabs.implicitWidth + 8
            implicitHeight: 36
            radius: 18
            color: "#252a31"
            border.color: "#484e56"

            Row {
                id: tabs
                anchors.centerIn: parent
                spacing: 4

                Repeater {
                    model: overlay.pages

                    Button {
                        id: tab

                        required property string modelData
                        required property int index

                        objectName: "overlayTab" + index
                        width: 100
                        height: 28
                        padding: 0
                        hoverEnabled: true
                        text: modelData
                        Accessible.name: modelData
                        onClicked: overlay.showPage(index)

                        contentItem: Text {
                            text: tab.text
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            font.family: "Inter"
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: pager.currentIndex === tab.index ? "#f2f4f6" : "#bbc0c8"
                        }

                        background: Rectangle {
                            radius: 14
                            color: pager.currentIndex === tab.index ? "#464c55"
                                 : tab.hovered ? "#343a43" : "transparent"
                            border.width: tab.visualFocus ? 1 : 0
                            border.color: "#a5c6d5"
                        }
                    }
                }
            }
        }

        // 3. Stage: the pager, and above it the morph surface and the detail view.
        Item {
            id: stage
            objectName: "overlayStage"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            SwipeView {
                id: pager
                objectName: "overlayPages"
                anchors.fill: parent
                interactive: overlay.detail === ""
                enabled: overlay.detail === ""
                opacity: overlay.detail === "" ? 1 : 1 - overlay.morphProgress

                // Page 1: Session.
                ScrollView {
                    id: sessionPage
                    objectName: "sessionPage"
                    clip: true
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    Item {
                        width: sessionPage.availableWidth
                        implicitHeight: sessionGrid.implicitHeight + 24

                        GridLayout {
                            id: sessionGrid
                            objectName: "sessionGrid"
                            width: Math.min(1024, sessionPage.availableWidth - 48)
                            x: (sessionPage.availableWidth - width) / 2
                            columns: width >= 880 ? 4 : 2
                            columnSpacing: 12
                            rowSpacing: 12

                            OverlayCard {
                                id: performanceCard
                                objectName: "performanceCard"
                                Layout.columnSpan: 2
                                Layout.rowSpan: sessionGrid.columns === 4 ? 2 : 1
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                Layout.preferredWidth: 500
                                Layout.preferredHeight: sessionGrid.columns === 4 ? 334 : 310
                                // A grid layout does not widen its rows for a spanning
                                // item's preferred height; its minimum it keeps.
                                Layout.minimumHeight: Layout.preferredHeight
                                heading: qsTr("Performance")
                                value: qsTr("Live telemetry")
                                animationsEnabled: overlay.animationsEnabled
                                onClicked: overlay.expandCard("performance", performanceCard)

                                contentItem: ColumnLayout {
                                    spacing: 10

                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 6

                                        VornIcon {
                                            name: "activity"
                                            size: 14
                                        }

                                        SmallHeading {
                                            text: qsTr("PERFORMANCE")
                                        }

                                        Item {
                                            Layout.fillWidth: true
                                        }

                                        EncoderBadge {
                                            Layout.preferredWidth: 190
                                        }
                                    }

                                    MetricGrid {
                                        objectName: "performanceMetrics"
                                        Layout.fillWidth: true
                                        columns: 2
                                        metrics: [
                                            [qsTr("Latency"), App.rttMs >= 0 ? String(Math.round(App.rttMs)) : "—",
                                             "ms", "activity"],
                                            [qsTr("Presented / received"), App.hasVideoFrame
                                             ? Math.round(App.fps) + " / " + Math.round(App.serverFps) : "—",
                                             "fps", "monitor"],
                                            [qsTr("Codec"), overlay.primaryDisplay ? String(overlay.primaryDisplay.codec) : "—",
                                             overlay.primaryDisplay ? (overlay.primaryDisplay.chroma === 1 ? "4:4:4" : "4:2:0") : "",
                                             "radio"]
                                        ]
                                    }

                                    Rectangle {
                                        Layout.fillWidth: true
                                        Layout.fillHeight: true
                                        Layout.minimumHeight: 68
                                        radius: 12
                                        color: "#30353c"

                                        ColumnLayout {
                                            anchors.fill: parent
                                            anchors.margins: 10
                                            spacing: 5

                                            RowLayout {
                                                Layout.fillWidth: true

                                                Text {
                                                    Layout.fillWidth: true
                                                    text: qsTr("Encode + decode · 60 s")
                                                    textFormat: Text.PlainText
                                                    font.family: "Inter"
                                                    font.pixelSize: 10
                                                    color: "#b6bdc7"
                                                }

                                                Text {
                                                    objectName: "frameTimeNow"
                                                    text: (App.encodeMs + App.decodeMs).toFixed(1) + " ms"
                                                    textFormat: Text.PlainText
                                                    font.family: "Inter"
                                                    font.pixelSize: 10
                                                    color: "#e1e5eb"
                                                }
                                            }

                                            TelemetryGraph {
                                                Layout.fillWidth: true
                                                Layout.fillHeight: true
                                                samples: overlay.frameHistory
                                            }
                                        }
                                    }
                                }
                            }

                            OverlayCard {
                                id: displaysCard
                                objectName: "displaysCard"
                                visible: !overlay.applicationsMode
                                Layout.fillWidth: true
                                Layout.preferredWidth: 250
                                Layout.preferredHeight: 140
                                // Rows spanned by the Performance card are taller than a
                                // card: the cards keep to their row's top, in line with it.
                                Layout.alignment: Qt.AlignTop
                                heading: qsTr("Display")
                                iconName: "monitor"
                                value: overlay.primaryDisplay
                                       ? overlay.primaryDisplay.pixelWidth + " × " + overlay.primaryDisplay.pixelHeight
                                       : qsTr("Waiting")
                                detail: overlay.primaryDisplay
                                        ? overlay.primaryDisplay.fps + " Hz · " + overlay.primaryDisplay.codec + "\n"
                                          + qsTr("%1 displays · Settings").arg(overlay.displays.length)
                                        : qsTr("Display configuration")
                                onClicked: overlay.expandCard("displays", displaysCard)
                            }

                            Pane {
                                objectName: "appsDisplayCard"
                                visible: overlay.applicationsMode
                                Layout.fillWidth: true
                                Layout.preferredWidth: 250
                                Layout.preferredHeight: 140
                                Layout.alignment: Qt.AlignTop
                                padding: 12

                                background: Rectangle {
                                    radius: 16
                                    color: "#24282e"
                                    border.color: "#41464e"
                                }

                                ColumnLayout {
                                    anchors.fill: parent
                                    spacing: 5

                                    RowLayout {
                                        spacing: 6
                                        Layout.fillWidth: true

                                        VornIcon {
                                            name: "monitor"
                                            size: 14
                                        }

                                        SmallHeading {
                                            text: qsTr("DISPLAY")
                                        }

                                        Item {
                                            Layout.fillWidth: true
                                        }
                                    }

                                    VornSwitch {
                                        objectName: "appsHdr"
                                        Layout.fillWidth: true
                                        text: "HDR"
                                        Accessible.name: qsTr("HDR video")
                                        checked: App.preferHevc && App.videoHdr
                                        onToggled: {
                                            const on = checked
                                            App.videoHdr = on
                                            if (on)
                                                App.preferHevc = true
                                            checked = Qt.binding(() => App.preferHevc && App.videoHdr)
                                        }
                                    }

                                    VornSwitch {
                                        objectName: "appsChroma444"
                                        Layout.fillWidth: true
                                        text: "4:4:4"
                                        Accessible.name: qsTr("4:4:4 chroma")
                                        checked: App.preferHevc && App.video444
                                        onToggled: {
                                            const on = checked
                                            App.video444 = on
                                            if (on)
                                                App.preferHevc = true
                                            checked = Qt.binding(() => App.preferHevc && App.video444)
                                        }
                                    }
                                }
                            }

                            OverlayCard {
                                id: securityCard
                                objectName: "securityCard"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 250
                                Layout.preferredHeight: 140
                                Layout.alignment: Qt.AlignTop
                                heading: qsTr("Security")
                                iconName: "shield"
                                value: overlay.transportEncrypted ? qsTr("Encrypted") : qsTr("Not confirmed")
                                detail: (overlay.hostIdentityVerified ? qsTr("Host identity verified")
                                                                      : qsTr("Host identity not verified"))
                                        + "\n" + (overlay.transportEncrypted ? qsTr("Secure session established")
                                                                              : qsTr("No secure session confirmed"))
                                onClicked: overlay.expandCard("security", securityCard)
                            }

                            OverlayCard {
                                id: soundCard
                                objectName: "soundCard"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 250
                                Layout.preferredHeight: 140
                                Layout.alignment: Qt.AlignTop
                                heading: qsTr("Sound")
                                iconName: "volume-2"
                                onClicked: overlay.expandCard("sound", soundCard)

                                contentItem: ColumnLayout {
                                    spacing: 5

                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 6

                                        VornIcon {
                                            name: "volume-2"
                                            size: 14
                                        }

                                        SmallHeading {
                                            text: qsTr("SOUND")
                                        }

                                        Item {
                                            Layout.fillWidth: true
                                        }

                                        VornButton {
                                            objectName: "soundChevron"
                                            dark: true
                                            quiet: true
                                            implicitHeight: 22
                                            iconName: "chevron-right"
                                            Accessible.name: qsTr("Audio settings")
                                            onClicked: overlay.expandCard("sound", soundCard)
                                        }
                                    }

                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 8

                                        VornIcon {
                                            name: "volume-2"
                                            size: 18
                                            tint: "#86b6ce"
                                        }

                                        ColumnLayout {
                                            Layout.fillWidth: true
                                            spacing: 0

                                            Text {
                                                text: qsTr("Output")
                                                textFormat: Text.PlainText
                                                font.family: "Inter"
                                                font.pixelSize: 11
                                                color: "#bbc1ca"
                                            }

                                            VornSlider {
                                                objectName: "cardOutputVolume"
                                                Layout.fillWidth: true
                                                value: App.outputVolume
                                                Accessible.name: qsTr("Output volume")
                                                onMoved: App.outputVolume = value
                                            }
                                        }
                                    }

                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 8

                                        VornIcon {
                                            name: "mic"
                                            size: 18
                                        }

                                        ColumnLayout {
                                            Layout.fillWidth: true
                                            spacing: 0

                                            Text {
                                                text: qsTr("Microphone")
                                                textFormat: Text.PlainText
                                                font.family: "Inter"
                                                font.pixelSize: 11
                                                color: "#bbc1ca"
                                            }

                                            VornSlider {
                                                objectName: "cardInputVolume"
                                                Layout.fillWidth: true
                                                value: App.inputVolume
                                                Accessible.name: qsTr("Microphone volume")
                                                onMoved: App.inputVolume = value
                                            }
                                        }
                                    }
                                }
                            }

                            OverlayCard {
                                id: inputCard
                                objectName: "inputCard"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 250
                                Layout.preferredHeight: 140
                                Layout.alignment: Qt.AlignTop
                                heading: qsTr("Input")
                                iconName: "mouse-pointer"
                                value: qsTr("Ready")
                                detail: qsTr("Keyboard and pointer settings")
                                onClicked: overlay.expandCard("input", inputCard)
                            }

                            OverlayCard {
                                id: clipboardCard
                                objectName: "clipboardCard"
                                Layout.columnSpan: 2
                                Layout.fillWidth: true
                                Layout.preferredWidth: 500
                                Layout.preferredHeight: 132
                                Layout.alignment: Qt.AlignTop
                                heading: qsTr("Clipboard")
                                iconName: "clipboard"
                                onClicked: overlay.expandCard("clipboard", clipboardCard)

                                contentItem: ColumnLayout {
                                    spacing: 9

                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 6

                                        VornIcon {
                                            name: "clipboard"
                                            size: 14
                                        }

                                        SmallHeading {
                                            text: qsTr("CLIPBOARD")
                                        }

                                        Item {
                                            Layout.fillWidth: true
                                        }

                                        Text {
                                            objectName: "clipboardState"
                                            text: App.clipboard.ready === true ? qsTr("2-WAY") : qsTr("OFF")
                                            textFormat: Text.PlainText
                                            font.family: "Inter"
                                            font.pixelSize: 11
                                            color: "#b6bdc7"
                                        }
                                    }

                                    Rectangle {
                                        Layout.fillWidth: true
                                        Layout.preferredHeight: 62
                                        radius: 6
                                        color: "#30353c"

                                        Text {
                                            objectName: "clipboardText"
                                            readonly property bool empty: !App.clipboard.lastText
                                            anchors.fill: parent
                                            anchors.margins: 10
                                            text: empty ? qsTr("No copied text yet") : App.clipboard.lastText
                                            textFormat: Text.PlainText
                                            font.family: "Inter"
                                            font.pixelSize: 12
                                            color: empty ? "#9fa8b3" : "#e1e5eb"
                                            wrapMode: Text.Wrap
                                            maximumLineCount: 2
                                            elide: Text.ElideRight
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                // Page 2: the display arrangement, or the published applications.
                Loader {
                    id: secondPage
                    objectName: "secondPage"
                    sourceComponent: overlay.applicationsMode ? appsPage : topologyPage
                }

                // Page 3: Network.
                ScrollView {
                    id: networkPage
                    objectName: "networkPage"
                    clip: true
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

                    Item {
                        width: networkPage.availableWidth
                        implicitHeight: networkPane.implicitHeight + 24

                        Pane {
                            id: networkPane
                            width: Math.min(1024, networkPage.availableWidth - 48)
                            x: (networkPage.availableWidth - width) / 2
                            padding: 0
                            background: null

                            NetworkDetails {
                                objectName: "networkDetails"
                                width: parent.width
                                pingHistory: overlay.pingHistory
                            }
                        }
                    }
                }
            }

            Component {
                id: appsPage

                PublishedApps {}
            }

            Component {
                id: topologyPage

                ScrollView {
                    id: topologyScroll
                    objectName: "topologyPage"
                    clip: true
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    Item {
                        width: topologyScroll.availableWidth
                        implicitHeight: topologyPane.implicitHeight + 24

                        Pane {
                            id: topologyPane
                            width: Math.min(1024, topologyScroll.availableWidth - 48)
                            x: (topologyScroll.availableWidth - width) / 2
                            padding: 20

                            background: Rectangle {
                                color: "#24282e"
                                radius: 16
                                border.color: "#41464e"
                            }

                            DisplayTopology {
                                width: parent.width
                                availableHeight: stage.height - 40
                            }
                        }
                    }
                }
            }

            // The card's picture, moving and growing into the panel.
            Rectangle {
                id: morphSurface
                objectName: "cardMorphSurface"
                readonly property real p: overlay.morphProgress
                readonly property real targetY: detailPanel.y - detailScroll.contentItem.contentY
                visible: overlay.detail !== "" && overlay.morphProgress < 1
                x: overlay.sourceRect.x + (detailColumn.x - overlay.sourceRect.x) * p
                y: overlay.sourceRect.y + (targetY - overlay.sourceRect.y) * p
                width: overlay.sourceRect.width + (detailPanel.width - overlay.sourceRect.width) * p
                height: overlay.sourceRect.height + (detailPanel.height - overlay.sourceRect.height) * p
                color: "#24282e"
                radius: 16
                border.color: "#41464e"

                Image {
                    objectName: "cardSnapshotImage"
                    anchors.fill: parent
                    fillMode: Image.Stretch
                    source: overlay.cardSnapshot ? overlay.cardSnapshot.url : ""
                    opacity: Math.max(0, 1 - overlay.morphProgress / 0.35)
                }
            }

            ScrollView {
                id: detailScroll
                objectName: "detailScroll"
                anchors.fill: parent
                clip: true
                visible: overlay.detail !== ""
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn

                Item {
                    width: detailScroll.availableWidth
                    implicitHeight: detailColumn.implicitHeight + 24

                    Column {
                        id: detailColumn
                        objectName: "detailColumn"
                        width: Math.min(1024, detailScroll.availableWidth - 48)
                        x: (detailScroll.availableWidth - width) / 2
                        spacing: 12

                        VornButton {
                            objectName: "detailBack"
                            dark: true
                            pill: true
                            text: qsTr("Back to overview")
                            iconName: "chevron-left"
                            implicitHeight: 28
                            font.pixelSize: 11
                            opacity: overlay.detailReveal
                            onClicked: overlay.back()
                        }

                        Pane {
                            id: detailPanel
                            objectName: "detailPanel"
                            readonly property real p: overlay.morphProgress
                            readonly property real sx: width === 0 ? 1
                                : (overlay.sourceRect.width + (width - overlay.sourceRect.width) * p) / width
                            readonly property real sy: height === 0 ? 1
                                : (overlay.sourceRect.height + (height - overlay.sourceRect.height) * p) / height
                            readonly property real tx: (overlay.sourceRect.x - detailColumn.x) * (1 - p)
                            readonly property real ty: (overlay.sourceRect.y - morphSurface.targetY) * (1 - p)
                            width: detailColumn.width
                            padding: 20
                            opacity: overlay.detailReveal

                            transform: Matrix4x4 {
                                matrix: Qt.matrix4x4(detailPanel.sx, 0, 0, detailPanel.tx,
                                                     0, detailPanel.sy, 0, detailPanel.ty,
                                                     0, 0, 1, 0,
                                                     0, 0, 0, 1)
                            }

                            background: Rectangle {
                                radius: 16
                                color: "#24282e"
                                border.color: "#41464e"
                            }

                            ColumnLayout {
                                width: parent.width
                                spacing: 16

                                Item {
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: 44

                                    Column {
                                        anchors.left: parent.left
                                        anchors.right: parent.right
                                        anchors.rightMargin: 44
                                        spacing: 4

                                        Text {
                                            objectName: "detailEyebrow"
                                            text: overlay.eyebrowFor(overlay.detail)
                                            textFormat: Text.PlainText
                                            font.family: "Inter"
                                            font.pixelSize: 11
                                            font.weight: Font.DemiBold
                                            color: "#b6bdc7"
                                        }

                                        Text {
                                            objectName: "detailTitle"
                                            text: overlay.titleFor(overlay.detail)
                                            textFormat: Text.PlainText
                                            font.family: "Inter"
                                            font.pixelSize: 18
                                            font.weight: Font.DemiBold
                                            color: "#f1f3f5"
                                        }
                                    }

                                    VornButton {
                                        objectName: "detailClose"
                                        anchors.top: parent.top
                                        anchors.right: parent.right
                                        dark: true
                                        pill: true
                                        iconName: "x"
                                        implicitHeight: 28
                                        Accessible.name: qsTr("Close details")
                                        onClicked: overlay.back()
                                    }
                                }

                                Loader {
                                    id: detailLoader
                                    objectName: "detailLoader"
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: item ? item.implicitHeight : 0
                                    sourceComponent: overlay.detail === "" ? null : overlay.contentFor(overlay.detail)
                                }
                            }
                        }
                    }
                }
            }
        }

        // 4. Footer: page dots and the hotkey hint.
        Column {
            Layout.alignment: Qt.AlignHCenter
            spacing: 3

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 2

                Repeater {
                    model: overlay.pages

                    Button {
                        id: dot

                        required property string modelData
                        required property int index

                        objectName: "pageDot" + index
                        width: 28
                        height: 18
                        padding: 0
                        Accessible.name: modelData
                        onClicked: overlay.showPage(index)
                        contentItem: Item {}

                        background: Item {
                            Rectangle {
                                objectName: "dotMark"
                                anchors.centerIn: parent
                                width: pager.currentIndex === dot.index ? 24 : 6
                                height: 6
                                radius: 3
                                color: dot.visualFocus ? "#99c7db"
                                     : pager.currentIndex === dot.index ? "#d6d9de" : "#787e88"
                            }
                        }
                    }
                }
            }

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Zorvanesse overlay · Ctrl + Shift + Q to toggle")
                textFormat: Text.PlainText
                font.family: "Inter"
                font.pixelSize: 11
                color: "#b6bdc7"
            }
        }
    }

    // Detail contents, built when their detail opens and destroyed when it closes.
    Component {
        id: displayDetails

        DisplaySettings {
            onOpenMonitor: function (streamId) { overlay.openMonitor(streamId) }
        }
    }

    Component {
        id: performanceDetails

        ColumnLayout {
            objectName: "performanceDetails"
            spacing: 12

            MetricGrid {
                objectName: "detailMetrics"
                Layout.fillWidth: true
                columns: width >= 850 ? 5 : 3
                metrics: [
                    [qsTr("Presented FPS"), App.fps.toFixed(0), "fps", "monitor"],
                    [qsTr("Received FPS"), App.serverFps.toFixed(0), "fps", "monitor"],
                    [qsTr("Latency"), App.rttMs >= 0 ? App.rttMs.toFixed(0) : "—", "ms", "activity"],
                    [qsTr("Decode"), App.decodeMs.toFixed(1), "ms", "mouse-pointer"],
                    [qsTr("Encoder"), overlay.shortEncoder(App.encoderBackend),
                     String(App.encoderBackend).indexOf("(software)") >= 0 ? "CPU" : "", "cpu"]
                ]
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                VornIcon {
                    name: "shield"
                    size: 15
                }

                Caption {
                    text: qsTr("Reed–Solomon repair · last 60 s")
                    wrapMode: Text.NoWrap
                }

                Item {
                    Layout.fillWidth: true
                }

                Text {
                    objectName: "repairShare"
                    text: App.fecRepair && Number(App.fecRepair.completed) > 0
                          ? Number(App.fecRepair.percent).toFixed(2) + "%" : "—"
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: "#eef0f4"
                }

                Text {
                    objectName: "repairCount"
                    text: qsTr("%1 / %2 completed video AU")
                          .arg(App.fecRepair && App.fecRepair.repaired !== undefined ? App.fecRepair.repaired : 0)
                          .arg(App.fecRepair && App.fecRepair.completed !== undefined ? App.fecRepair.completed : 0)
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 11
                    color: "#a5aeb9"
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 100
                radius: 12
                color: "#30353c"

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 12

                    Caption {
                        text: qsTr("Encode + decode · last 60 s")
                        font.pixelSize: 11
                    }

                    TelemetryGraph {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        samples: overlay.frameHistory
                    }
                }
            }
        }
    }

    Component {
        id: soundDetails

        GridLayout {
            objectName: "soundDetails"
            columns: 2
            columnSpacing: 20
            rowSpacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                Layout.alignment: Qt.AlignTop
                spacing: 10

                Caption {
                    text: qsTr("Output volume")
                }

                VornSlider {
                    objectName: "outputVolume"
                    Layout.fillWidth: true
                    value: App.outputVolume
                    Accessible.name: qsTr("Output volume")
                    onMoved: App.outputVolume = value
                }

                Caption {
                    text: qsTr("Microphone volume")
                }

                VornSlider {
                    objectName: "inputVolume"
                    Layout.fillWidth: true
                    value: App.inputVolume
                    Accessible.name: qsTr("Microphone volume")
                    onMoved: App.inputVolume = value
                }

                VornComboBox {
                    objectName: "outputDeviceSelector"
                    Layout.fillWidth: true
                    model: App.outputDevices
                    textRole: "name"
                    valueRole: "id"
                    currentIndex: shownIndex()
                    Accessible.name: qsTr("Output device")
                    // The box shows the device App holds: a choice the controller refuses
                    // goes back to it (the user's pick had replaced the shown entry).
                    onActivated: function (index) {
                        App.outputDevice = App.outputDevices[index].id
                        currentIndex = Qt.binding(shownIndex)
                    }

                    function shownIndex() {
                        return Math.max(0, indexOfDevice(App.outputDevices, App.outputDevice))
                    }

                    function indexOfDevice(list, id) {
                        for (let i = 0; i < (list ? list.length : 0); ++i) {
                            if (list[i].id === id)
                                return i
                        }
                        return -1
                    }
                }

                VornComboBox {
                    objectName: "inputDeviceSelector"
                    Layout.fillWidth: true
                    model: App.inputDevices
                    textRole: "name"
                    valueRole: "id"
                    currentIndex: shownIndex()
                    Accessible.name: qsTr("Input device")
                    // The box shows the device App holds: a choice the controller refuses
                    // goes back to it (the user's pick had replaced the shown entry).
                    onActivated: function (index) {
                        App.inputDevice = App.inputDevices[index].id
                        currentIndex = Qt.binding(shownIndex)
                    }

                    function shownIndex() {
                        return Math.max(0, indexOfDevice(App.inputDevices, App.inputDevice))
                    }

                    function indexOfDevice(list, id) {
                        for (let i = 0; i < (list ? list.length : 0); ++i) {
                            if (list[i].id === id)
                                return i
                        }
                        return -1
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                Layout.alignment: Qt.AlignTop
                spacing: 12

                FactRow {
                    objectName: "outputFact"
                    caption: qsTr("Output")
                    value: App.outputVolume > 0 ? Math.round(App.outputVolume * 100) + "%" : qsTr("Muted")
                }

                VornSwitch {
                    objectName: "shareMicrophone"
                    text: qsTr("Share microphone")
                    checked: App.microphoneEnabled
                    onToggled: {
                        App.microphoneEnabled = checked
                        checked = Qt.binding(() => App.microphoneEnabled)
                    }
                }

                Caption {
                    Layout.fillWidth: true
                    text: qsTr("The microphone starts only when a remote application requests recording.")
                }
            }
        }
    }

    Component {
        id: securityDetails

        ColumnLayout {
            objectName: "securityDetails"
            spacing: 16

            Rectangle {
                objectName: "securityBanner"
                Layout.fillWidth: true
                Layout.preferredHeight: 34
                radius: 8
                color: overlay.transportEncrypted ? "#293f39" : "#3f3529"

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 9
                    spacing: 8

                    VornIcon {
                        name: overlay.transportEncrypted ? "lock" : "alert-circle"
                        size: 15
                        tint: overlay.transportEncrypted ? "#a2d3bc" : "#edb987"
                    }

                    Text {
                        objectName: "securityBannerText"
                        Layout.fillWidth: true
                        text: overlay.transportEncrypted ? qsTr("Encrypted connection")
                                                         : qsTr("Encryption not confirmed by the transport")
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 12
                        color: overlay.transportEncrypted ? "#b4dfc9" : "#f0d0b5"
                    }
                }
            }

            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 24
                rowSpacing: 8

                FactRow {
                    objectName: "hostFact"
                    caption: qsTr("Host")
                    value: App.activeHostName
                }

                FactRow {
                    objectName: "routeFact"
                    caption: qsTr("Route")
                    value: overlay.route
                }

                FactRow {
                    objectName: "accountFact"
                    caption: qsTr("Windows account")
                    value: App.sessionUser
                }

                FactRow {
                    objectName: "certificateFact"
                    caption: qsTr("Certificate")
                    value: overlay.hostIdentityVerified ? qsTr("Verified during handshake") : qsTr("Not verified")
                }
            }
        }
    }

    Component {
        id: clipboardDetails

        ColumnLayout {
            objectName: "clipboardDetails"
            spacing: 12

            VornSwitch {
                objectName: "shareClipboard"
                text: qsTr("Share clipboard")
                checked: App.clipboard.enabled === true
                onToggled: {
                    App.clipboard.enabled = checked
                    checked = Qt.binding(() => App.clipboard.enabled === true)
                }
            }

            Text {
                objectName: "clipboardStatus"
                Layout.fillWidth: true
                text: App.clipboard.ready === true ? qsTr("Recent copied text")
                                                   : qsTr("Waiting for clipboard support from the host.")
                textFormat: Text.PlainText
                font.family: "Inter"
                font.pixelSize: 13
                color: "#edf0f4"
                wrapMode: Text.WordWrap
            }

            Repeater {
                model: App.clipboard.textHistory || []

                Button {
                    id: historyItem

                    required property string modelData
                    required property int index

                    objectName: "clipboardHistory" + index
                    Layout.fillWidth: true
                    Layout.preferredHeight: 48
                    padding: 10
                    hoverEnabled: true
                    Accessible.name: qsTr("Copy history item %1").arg(index + 1)
                    onClicked: App.clipboard.restoreText(modelData)

                    background: Rectangle {
                        radius: 8
                        color: historyItem.hovered ? "#353b43" : "#30353c"
                        border.width: historyItem.visualFocus ? 1 : 0
                        border.color: "#a5c6d5"
                    }

                    contentItem: RowLayout {
                        spacing: 8

                        Text {
                            Layout.fillWidth: true
                            text: historyItem.modelData
                            textFormat: Text.PlainText
                            font.family: "Inter"
                            font.pixelSize: 13
                            color: "#e1e5eb"
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }

                        VornIcon {
                            name: "copy"
                            size: 15
                            tint: "#aeb8c3"
                        }
                    }
                }
            }

            Text {
                objectName: "clipboardEmpty"
                Layout.fillWidth: true
                visible: !App.clipboard.textHistory || App.clipboard.textHistory.length === 0
                text: qsTr("Copied text will appear here during this session.")
                textFormat: Text.PlainText
                font.family: "Inter"
                font.pixelSize: 13
                color: "#8f99a5"
                wrapMode: Text.WordWrap
            }
        }
    }

    Component {
        id: inputDetails

        ColumnLayout {
            objectName: "inputDetails"
            spacing: 14

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                VornIcon {
                    name: "mouse-pointer"
                    size: 20
                    tint: "#8ec2d8"
                }

                Text {
                    Layout.fillWidth: true
                    text: qsTr("Input follows the active remote display automatically.")
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 13
                    color: "#dce2e8"
                    wrapMode: Text.WordWrap
                }
            }

            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 20
                rowSpacing: 10

                VornSwitch {
                    objectName: "remoteSystemShortcuts"
                    text: qsTr("Remote system shortcuts")
                    Accessible.name: qsTr("Send Alt+Tab and Windows shortcuts to remote Windows")
                    checked: App.input.remoteSystemShortcuts === true
                    onToggled: {
                        App.input.remoteSystemShortcuts = checked
                        checked = Qt.binding(() => App.input.remoteSystemShortcuts === true)
                    }
                }

                Caption {
                    objectName: "shortcutsText"
                    Layout.fillWidth: true
                    text: App.input.remoteSystemShortcuts === true ? qsTr("System shortcuts are sent to the remote PC.")
                                                                   : qsTr("System shortcuts stay on this PC.")
                }

                Caption {
                    text: qsTr("Input send rate")
                }

                VornComboBox {
                    objectName: "inputSendRate"
                    Layout.fillWidth: true
                    Accessible.name: qsTr("Input send rate")
                    model: [qsTr("Event-driven · Unlimited"), "500 Hz", "125 Hz"]
                    currentIndex: App.input.sendRateHz === 500 ? 1 : App.input.sendRateHz === 125 ? 2 : 0
                    onActivated: function (index) {
                        App.input.sendRateHz = [0, 500, 125][index]
                        currentIndex = Qt.binding(() => App.input.sendRateHz === 500 ? 1
                                                        : App.input.sendRateHz === 125 ? 2 : 0)
                    }
                }

                Caption {
                    objectName: "sendRateText"
                    Layout.fillWidth: true
                    text: App.input.sendRateHz ? qsTr("Input is limited to %1 updates per second.").arg(App.input.sendRateHz)
                                               : qsTr("Input is sent immediately.")
                }

                Item {
                    Layout.preferredWidth: 1
                }
            }
        }
    }

    Dialog {
        id: disconnectConfirm
        objectName: "disconnectConfirm"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, overlay.width - 48)
        padding: 24
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        font.family: "Inter"
        font.pixelSize: 13

        background: Rectangle {
            radius: 16
            color: "#24282e"
            border.color: "#4b515a"
        }

        contentItem: ColumnLayout {
            spacing: 18

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Rectangle {
                    Layout.preferredWidth: 42
                    Layout.preferredHeight: 42
                    Layout.alignment: Qt.AlignTop
                    radius: 12
                    color: "#462d36"

                    VornIcon {
                        anchors.centerIn: parent
                        name: "log-out"
                        size: 20
                        tint: "#f4a1b0"
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3

                    Text {
                        text: qsTr("Disconnect session?")
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                        color: "#f2f4f6"
                    }

                    Text {
                        Layout.fillWidth: true
                        text: qsTr("Disconnect to leave Windows running, or sign out to close the session and its applications.")
                        textFormat: Text.PlainText
                        color: "#abb4bf"
                        wrapMode: Text.WordWrap
                        font.family: "Inter"
                        font.pixelSize: 13
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Item {
                    Layout.fillWidth: true
                }

                VornButton {
                    objectName: "stayConnected"
                    dark: true
                    text: qsTr("Stay connected")
                    onClicked: disconnectConfirm.close()
                }

                VornButton {
                    objectName: "signOutWindows"
                    dark: true
                    text: qsTr("Sign out")
                    onClicked: {
                        disconnectConfirm.close()
                        overlay.closeOverlay()
                        App.signOutWindows()
                    }
                }

                VornButton {
                    objectName: "confirmDisconnect"
                    danger: true
                    text: qsTr("Disconnect")
                    onClicked: {
                        disconnectConfirm.close()
                        overlay.closeOverlay()
                        App.disconnectHost()
                    }
                }
            }
        }
    }
}
