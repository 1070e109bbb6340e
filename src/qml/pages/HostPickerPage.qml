import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvanesse
import "../components"

// The host picker: the workspace's devices with tabs, a filter and counters, the road
// from a row to a connection request (capability check, session type, Windows
// credentials), the sidebar with the add-device card, the device-details dialog and
// the account bar. Every text from the service is shown as plain text. The list makes
// only the rows in view; HostListFilter tests the rows against the tab and the filter and
// counts them, once per change.
Pane {
    id: page
    objectName: "hostPicker"

    property string selectedId: ""
    property string selectedName: ""
    property string selectedMode: "desktop"
    property int section: 0
    property int matchingCount: hostFilter.count
    property int allCount: hostFilter.allCount
    property int ownedCount: hostFilter.ownedCount
    property int savedCount: hostFilter.savedCount
    readonly property bool wide: width >= 940
    readonly property bool shortWindow: height < 640
    readonly property string shortVersion: {
        const version = String(Qt.application.version)
        const parts = version.split(".")
        return parts.length > 1 ? parts.slice(0, 2).join(".") : version
    }

    function subtitle(osName, osVersion, agentVersion) {
        let text = osName
        if (osVersion !== "")
            text += " · " + osVersion
        if (agentVersion !== "")
            text += " · v" + agentVersion
        return text
    }

    function detailsSummaryText(osName, osVersion, agentVersion, isOwner, canConnect) {
        return [
            osVersion !== "" ? osName + " · " + osVersion : osName,
            qsTr("Agent version: %1").arg(agentVersion !== "" ? agentVersion : "—"),
            qsTr("Ownership: %1").arg(isOwner ? qsTr("Your computer") : qsTr("Saved computer")),
            qsTr("Connection access: %1").arg(canConnect ? qsTr("Allowed") : qsTr("Not allowed"))
        ].join("\n")
    }

    function showDetails(id, name, summary) {
        selectedName = name
        selectedId = id
        detailsSummary.text = summary
        deviceDetails.open()
    }

    function openCredentials(id, name) {
        selectedId = id
        selectedName = name
        preflight.open()
        App.prepareHost(id)
        // The controller ignores the request in some states (a session still up, an
        // empty id) and then never changes busy: nothing would close the dialog.
        if (!App.busy)
            preflight.close()
    }

    function selectMode(mode) {
        selectedMode = mode
        sessionType.close()
        credentials.open()
    }

    function connectSelected() {
        const row = hostFilter.hostRow(selectedId)
        if (row >= 0)
            App.connectHost(row, user.text, password.text, selectedMode)
        credentials.close()
    }

    // Keyboard focus on the list's row `index` (its actions button with `actions`), brought
    // into view first: the list creates only the rows in view.
    function focusRow(index, actions, reason) {
        deviceList.positionViewAtIndex(index, ListView.Contain)
        let row = deviceList.itemAtIndex(index)
        if (!row) {
            deviceList.forceLayout()
            row = deviceList.itemAtIndex(index)
        }
        if (row)
            (actions ? row.actionsButton : row).forceActiveFocus(reason)
    }

    // Tab from the last row's actions button, or into an empty list: on to what follows
    // the list; Backtab from the first row, or into an empty list from below: back to what
    // comes before it.
    function focusAfterList() {
        listEnd.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
    }

    function focusBeforeList() {
        listStart.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
    }

    function saveDevice() {
        App.saveDevice(deviceId.text)
    }

    anchors.fill: parent
    padding: 0
    font.family: "Stack Sans Text"
    font.pixelSize: 12

    background: Rectangle {
        color: "white"
        border.width: 1
        border.color: "#dce4ec"
    }

    HostListFilter {
        id: hostFilter
        source: App.hosts
        section: page.section
        text: filter.text
    }

    Connections {
        target: App

        function onHostCapabilitiesReady(hostId, desktop, applications) {
            if (hostId !== page.selectedId)
                return
            preflight.close()
            if (desktop && applications)
                sessionType.open()
            else
                page.selectMode(applications ? "applications" : "desktop")
        }

        function onBusyChanged() {
            if (!App.busy)
                preflight.close()
        }

        function onDeviceAdded() {
            addHelp.close()
            deviceId.clear()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            ColumnLayout {
                objectName: "deviceColumn"
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                GridLayout {
                    objectName: "pickerHeader"
                    Layout.fillWidth: true
                    Layout.margins: 16
                    columns: page.wide ? 2 : 1
                    rowSpacing: 10
                    columnSpacing: 14

                    Rectangle {
                        objectName: "tabStrip"
                        radius: 8
                        color: "#f0f4f7"
                        implicitHeight: 36
                        implicitWidth: tabRow.implicitWidth + 8

                        Row {
                            id: tabRow
                            anchors.centerIn: parent
                            spacing: 2

                            Repeater {
                                model: [qsTr("All"), qsTr("My devices"), qsTr("Saved devices")]

                                delegate: Button {
                                    id: tab

                                    required property int index
                                    required property string modelData
                                    readonly property bool selected: page.section === index
                                    readonly property int counter: index === 0 ? page.allCount
                                                                 : index === 1 ? page.ownedCount
                                                                 : page.savedCount

                                    objectName: ["allDevices", "myDevices", "savedDevices"][index]
                                    implicitHeight: 28
                                    implicitWidth: tabContent.implicitWidth + 16
                                    padding: 0
                                    hoverEnabled: true
                                    Accessible.name: modelData
                                    Accessible.role: Accessible.PageTab
                                    Accessible.selected: selected
                                    onClicked: page.section = index

                                    contentItem: Item {
                                        implicitWidth: tabContent.implicitWidth
                                        implicitHeight: tabContent.implicitHeight

                                        Row {
                                            id: tabContent
                                            anchors.centerIn: parent
                                            spacing: 6

                                            VornIcon {
                                                anchors.verticalCenter: parent.verticalCenter
                                                name: tab.index === 2 ? "bookmark" : "monitor"
                                                size: 13
                                                tint: tab.selected ? "white" : "#6a7a8d"
                                            }

                                            Text {
                                                anchors.verticalCenter: parent.verticalCenter
                                                text: tab.modelData
                                                textFormat: Text.PlainText
                                                font.family: "Stack Sans Text"
                                                font.pixelSize: 11
                                                font.weight: tab.selected ? Font.Medium : Font.Normal
                                                color: tab.selected ? "white" : "#63758a"
                                            }

                                            Text {
                                                objectName: "tabCounter"
                                                anchors.verticalCenter: parent.verticalCenter
                                                text: tab.counter
                                                textFormat: Text.PlainText
                                                font.family: "Stack Sans Text"
                                                font.pixelSize: 10
                                                color: tab.selected ? "#d8eff7" : "#62758a"
                                            }
                                        }
                                    }

                                    background: Rectangle {
                                        radius: 6
                                        color: tab.selected ? "#007ca7"
                                             : tab.hovered ? "#e3edf3"
                                             : "transparent"
                                        border.width: tab.visualFocus ? 1 : 0
                                        border.color: "#004f6b"
                                    }
                                }
                            }
                        }
                    }

                    RowLayout {
                        objectName: "filterRow"
                        Layout.fillWidth: true
                        spacing: 8

                        HomeField {
                            id: filter
                            objectName: "hostFilter"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 120
                            implicitHeight: 36
                            leftPadding: 32
                            placeholderText: qsTr("Filter devices…")
                            Accessible.name: qsTr("Filter devices")

                            VornIcon {
                                x: 11
                                anchors.verticalCenter: parent.verticalCenter
                                name: "search"
                                size: 13
                                tint: "#738296"
                            }
                        }

                        HomeButton {
                            objectName: "refreshHosts"
                            iconName: "refresh-cw"
                            enabled: !App.busy
                            Accessible.name: qsTr("Refresh devices")
                            ToolTip.visible: hovered
                            ToolTip.delay: 0
                            ToolTip.text: qsTr("Refresh devices")
                            onClicked: App.refreshHosts()
                        }
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: "#dfe6ee"
                }

                // Rows take the keyboard focus in list order, also those not yet created:
                // Tab into the list (from above through listStart, from below through
                // listEnd) and Tab and Backtab on the rows move through the list's own
                // order rather than the order in which its rows were made.
                Item {
                    id: listStart
                    objectName: "listStart"
                    activeFocusOnTab: true
                    onActiveFocusChanged: {
                        if (!activeFocus)
                            return
                        if (deviceList.count > 0)
                            page.focusRow(0, false, Qt.TabFocusReason)
                        else
                            page.focusAfterList()
                    }
                }

                ListView {
                    id: deviceList
                    objectName: "deviceList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: hostFilter
                    spacing: 4
                    boundsBehavior: Flickable.StopAtBounds
                    keyNavigationEnabled: false
                    currentIndex: -1
                    ScrollBar.vertical: ScrollBar {
                        policy: deviceList.contentHeight > deviceList.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    }

                    header: Item {
                        width: deviceList.width
                        height: 10
                    }

                    delegate: DeviceRow {}

                    footer: Item {
                        width: deviceList.width
                        height: (emptyState.visible ? emptyState.height : 0) + 18

                        Column {
                            id: emptyState
                            objectName: "emptyState"
                            width: parent.width
                            visible: page.matchingCount === 0
                            topPadding: 70
                            spacing: 12

                            readonly property int kind: filter.text !== "" ? 0 : page.section === 2 ? 1 : 2

                            VornIcon {
                                anchors.horizontalCenter: parent.horizontalCenter
                                name: "monitor"
                                size: 36
                                tint: "#8b858c"
                            }

                            Text {
                                objectName: "emptyTitle"
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                text: parent.kind === 0 ? qsTr("No matching devices")
                                    : parent.kind === 1 ? qsTr("No saved devices yet")
                                    : qsTr("No devices yet")
                                textFormat: Text.PlainText
                                font.family: "Stack Sans Text"
                                font.pixelSize: 16
                                color: "#2c4057"
                            }

                            Text {
                                objectName: "emptyBody"
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.WordWrap
                                text: parent.kind === 0 ? qsTr("Try another device name.")
                                    : parent.kind === 1 ? qsTr("Save a device ID shared by another owner.")
                                    : qsTr("Add your Windows PC to get started.")
                                textFormat: Text.PlainText
                                font.family: "Stack Sans Text"
                                font.pixelSize: 11
                                color: "#697b8f"
                            }
                        }
                    }
                }

                Item {
                    id: listEnd
                    objectName: "listEnd"
                    activeFocusOnTab: true
                    onActiveFocusChanged: {
                        if (!activeFocus)
                            return
                        if (deviceList.count > 0)
                            page.focusRow(deviceList.count - 1, true, Qt.BacktabFocusReason)
                        else
                            page.focusBeforeList()
                    }
                }
            }

            Rectangle {
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                color: "#dfe6ee"
            }

            Rectangle {
                objectName: "sidebarPane"
                Layout.fillHeight: true
                Layout.preferredWidth: page.wide ? 320 : 260
                color: "#f8f8f9"

                Sidebar {
                    anchors.fill: parent
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: "#dedbd8"
        }

        RowLayout {
            objectName: "accountBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 36
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 4

            Text {
                objectName: "userHandle"
                Layout.maximumWidth: page.wide ? 220 : 130
                text: App.userHandle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: "Stack Sans Text"
                font.pixelSize: 11
                font.weight: Font.Medium
                color: "#5d5860"
            }

            HomeButton {
                objectName: "account"
                iconName: "user"
                quiet: true
                compact: true
                Accessible.name: qsTr("Open personal account")
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: qsTr("Personal account")
                onClicked: App.openAccount()
            }

            HomeButton {
                objectName: "logout"
                iconName: "log-out"
                quiet: true
                compact: true
                enabled: !App.busy
                Accessible.name: qsTr("Log out")
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: qsTr("Log out")
                onClicked: App.signOut()
            }

            Item {
                Layout.fillWidth: true
            }

            Text {
                objectName: "appVersion"
                text: "Zorvanesse Client · " + page.shortVersion
                textFormat: Text.PlainText
                font.family: "Stack Sans Text"
                font.pixelSize: 10
                color: "#6c696b"
            }
        }
    }

    // One host of the list (the list holds only the hosts that pass the tab and the
    // filter); a click or Return/Space starts the connection road unless busy.
    component DeviceRow: Item {
        id: row

        required property int index
        required property int hostRow
        required property string hostId
        required property string hostName
        required property string osName
        required property string osVersion
        required property string agentVersion
        required property bool isOwner
        required property bool canConnect

        readonly property bool owned: isOwner
        readonly property bool rowHovered: rowHover.hovered && !actions.hovered
        readonly property Item actionsButton: actions

        objectName: "hostRow" + hostRow
        x: 12
        width: ListView.view.width - 24
        height: 64
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Connect to %1").arg(hostName)

        Keys.onPressed: function (event) {
            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Space)
                return
            event.accepted = true
            if (!App.busy)
                page.openCredentials(row.hostId, row.hostName)
        }
        Keys.onTabPressed: actions.forceActiveFocus(Qt.TabFocusReason)
        Keys.onBacktabPressed: {
            if (row.index > 0)
                page.focusRow(row.index - 1, true, Qt.BacktabFocusReason)
            else
                page.focusBeforeList()
        }
        onActiveFocusChanged: {
            if (activeFocus)
                ListView.view.positionViewAtIndex(index, ListView.Contain)
        }

        Rectangle {
            anchors.fill: parent
            radius: 7
            color: row.rowHovered ? "#f6f9fb" : "white"
        }

        HoverHandler {
            id: rowHover
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            enabled: !App.busy
            onClicked: page.openCredentials(row.hostId, row.hostName)
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            spacing: 12

            VornIcon {
                name: "server"
                size: 30
                tint: "#66788d"
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 4

                Text {
                    objectName: "hostName"
                    Layout.fillWidth: true
                    text: row.hostName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: "Stack Sans Text"
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: "#231f23"
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 4

                    VornIcon {
                        name: "monitor"
                        size: 11
                        tint: "#75859a"
                    }

                    Text {
                        objectName: "hostSubtitle"
                        Layout.fillWidth: true
                        text: page.subtitle(row.osName, row.osVersion, row.agentVersion)
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: "Stack Sans Text"
                        font.pixelSize: 10
                        color: "#66788d"
                    }
                }
            }

            Text {
                objectName: "ownership"
                visible: page.wide
                Layout.rightMargin: 8
                text: row.owned ? qsTr("Owner") : qsTr("Saved")
                textFormat: Text.PlainText
                font.family: "Stack Sans Text"
                font.pixelSize: 11
                color: "#6c696b"
            }

            Row {
                objectName: "connectCue"
                spacing: row.rowHovered ? 10 : 5

                Behavior on spacing {
                    NumberAnimation {
                        duration: App.reducedMotion ? 0 : 160
                        easing.type: Easing.Linear
                    }
                }

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Connect")
                    textFormat: Text.PlainText
                    font.family: "Stack Sans Text"
                    font.pixelSize: 12
                    color: "#007ca7"
                }

                VornIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "arrow-right"
                    size: 15
                    tint: "#007ca7"
                }
            }

            HomeButton {
                id: actions
                objectName: "hostActions" + row.hostRow
                iconName: "ellipsis"
                quiet: true
                compact: true
                opacity: rowHover.hovered || activeFocus || menu.visible ? 1 : 0
                Accessible.name: qsTr("Actions for %1").arg(row.hostName)
                Keys.onTabPressed: {
                    if (row.index < row.ListView.view.count - 1)
                        page.focusRow(row.index + 1, false, Qt.TabFocusReason)
                    else
                        page.focusAfterList()
                }
                Keys.onBacktabPressed: row.forceActiveFocus(Qt.BacktabFocusReason)
                onActiveFocusChanged: {
                    if (activeFocus)
                        row.ListView.view.positionViewAtIndex(row.index, ListView.Contain)
                }
                onClicked: {
                    menu.x = actions.width - menu.width
                    menu.y = actions.height + 4
                    menu.open()
                }

                Menu {
                    id: menu
                    objectName: "hostMenu" + row.hostRow
                    width: 170
                    padding: 4
                    font.family: "Stack Sans Text"
                    font.pixelSize: 12

                    background: Rectangle {
                        radius: 8
                        color: "white"
                        border.width: 1
                        border.color: "#dedbd8"
                    }

                    MenuItem {
                        objectName: "hostDetails" + row.hostRow
                        text: qsTr("Device details")
                        onTriggered: page.showDetails(row.hostId, row.hostName,
                                                      page.detailsSummaryText(row.osName, row.osVersion,
                                                                              row.agentVersion, row.isOwner,
                                                                              row.canConnect))
                    }
                }
            }
        }
    }

    // The right-hand column: a welcome with the overlay shortcut, and the add-device
    // card at the bottom when there is room (the whole column scrolls when not).
    component Sidebar: ScrollView {
        id: sidebar
        objectName: "sidebar"
        clip: true
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            width: sidebar.availableWidth
            height: Math.max(implicitHeight, sidebar.availableHeight)
            spacing: 0

            ColumnLayout {
                objectName: "welcome"
                Layout.fillWidth: true
                Layout.leftMargin: page.shortWindow ? 20 : 24
                Layout.rightMargin: page.shortWindow ? 20 : 24
                Layout.bottomMargin: page.shortWindow ? 20 : 24
                Layout.topMargin: page.shortWindow ? 22 : 32
                spacing: page.shortWindow ? 8 : 10

                Text {
                    objectName: "welcomeHeading"
                    Layout.fillWidth: true
                    text: qsTr("Ready when you are")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.family: "Stack Sans Headline"
                    font.pixelSize: page.wide ? 24 : 21
                    font.weight: Font.DemiBold
                    color: "#231f23"
                }

                Text {
                    Layout.fillWidth: true
                    text: qsTr("Choose a device and sign in to your Windows account.")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    lineHeight: 1.4
                    font.family: "Stack Sans Text"
                    font.pixelSize: 12
                    color: "#6c696b"
                }

                Image {
                    objectName: "readyIllustration"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.preferredHeight: page.shortWindow ? 100 : 155
                    source: "qrc:/assets/assets/ready-workspace.png"
                    fillMode: Image.PreserveAspectFit
                    // Loaded with the page (a small resource picture): loaded in the
                    // background, it was missing from the page's first frames each time
                    // the page came back after a session.
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    Layout.topMargin: page.shortWindow ? 6 : 10
                    Layout.bottomMargin: page.shortWindow ? 6 : 10
                    color: "#dedbd8"
                }

                RowLayout {
                    spacing: 9

                    VornIcon {
                        name: "keyboard"
                        size: 18
                        tint: "#007ca7"
                    }

                    Text {
                        text: qsTr("Session controls")
                        textFormat: Text.PlainText
                        font.family: "Stack Sans Text"
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: "#231f23"
                    }
                }

                Text {
                    Layout.fillWidth: true
                    text: qsTr("Open the overlay during a session.")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.family: "Stack Sans Text"
                    font.pixelSize: 12
                    color: "#6c696b"
                }

                Row {
                    Layout.topMargin: 3
                    spacing: 8

                    Repeater {
                        model: ["Ctrl", "+", "Shift", "+", "Q"]

                        delegate: Rectangle {
                            required property string modelData
                            readonly property bool plus: modelData === "+"

                            width: plus ? 10 : keyLabel.implicitWidth + 20
                            height: 32
                            radius: 5
                            color: plus ? "transparent" : "white"
                            border.width: plus ? 0 : 1
                            border.color: "#dedbd8"

                            Text {
                                id: keyLabel
                                anchors.centerIn: parent
                                text: parent.modelData
                                textFormat: Text.PlainText
                                font.family: "Stack Sans Text"
                                font.pixelSize: 12
                                color: "#403b41"
                            }
                        }
                    }
                }
            }

            Item {
                Layout.fillHeight: true
                Layout.minimumHeight: page.shortWindow ? 8 : 16
            }

            Button {
                id: addDeviceCard
                objectName: "addDevice"
                Layout.fillWidth: true
                Layout.margins: 16
                Layout.preferredHeight: page.shortWindow ? 84 : 94
                padding: 14
                hoverEnabled: true
                Accessible.name: qsTr("Add a device")
                onClicked: addHelp.open()

                background: Rectangle {
                    radius: 8
                    color: addDeviceCard.hovered ? "#eaf4f8" : "white"
                    border.width: 1
                    border.color: addDeviceCard.visualFocus ? "#007ca7" : "#dedbd8"
                }

                contentItem: RowLayout {
                    spacing: 12

                    VornIcon {
                        name: "plus"
                        size: 24
                        tint: "#6c696b"
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 5

                        Text {
                            Layout.fillWidth: true
                            text: qsTr("Add a device")
                            textFormat: Text.PlainText
                            font.family: "Stack Sans Text"
                            font.pixelSize: 13
                            font.weight: Font.Medium
                            color: "#231f23"
                        }

                        Text {
                            Layout.fillWidth: true
                            text: qsTr("Save a device shared by another owner using its device ID.")
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            font.family: "Stack Sans Text"
                            font.pixelSize: 11
                            color: "#6c696b"
                        }
                    }
                }
            }
        }
    }

    HomeDialog {
        id: preflight
        objectName: "capabilitiesDialog"
        width: parent ? Math.min(320, parent.width - 40) : 320
        z: 100
        onRejected: App.cancelHostPreparation()

        contentItem: ColumnLayout {
            spacing: 16

            Text {
                text: qsTr("Please wait")
                textFormat: Text.PlainText
                font.family: "Stack Sans Text"
                font.pixelSize: 18
                color: "#231f23"
            }

            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                running: preflight.visible
            }

            HomeButton {
                objectName: "cancelCapabilities"
                Layout.fillWidth: true
                text: qsTr("Cancel")
                onClicked: {
                    App.cancelHostPreparation()
                    preflight.close()
                }
            }
        }
    }

    HomeDialog {
        id: sessionType
        objectName: "sessionTypeDialog"
        width: parent ? Math.min(580, parent.width - 40) : 580

        contentItem: ColumnLayout {
            spacing: 20

            Text {
                Layout.fillWidth: true
                text: qsTr("How would you like to connect?")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: "Stack Sans Headline"
                font.pixelSize: 22
                font.weight: Font.DemiBold
                color: "#231f23"
            }

            Text {
                objectName: "sessionTypeHost"
                Layout.fillWidth: true
                text: page.selectedName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: "#6c696b"
                font.family: "Stack Sans Text"
                font.pixelSize: 12
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                ModeTile {
                    objectName: "chooseDesktop"
                    mode: "desktop"
                    iconName: "monitor"
                    title: qsTr("Desktop")
                    description: qsTr("The full Windows desktop, with all your apps and displays.")
                    Accessible.name: qsTr("Desktop")
                }

                ModeTile {
                    objectName: "chooseApps"
                    mode: "applications"
                    iconName: "grid"
                    title: qsTr("Apps")
                    description: qsTr("Remote apps in their own windows, alongside your local work.")
                    experimental: true
                    Accessible.name: qsTr("Apps, experimental")
                }
            }

            HomeButton {
                objectName: "cancelSessionType"
                Layout.alignment: Qt.AlignRight
                text: qsTr("Cancel")
                onClicked: sessionType.close()
            }
        }
    }

    // A session-mode tile of the session-type dialog.
    component ModeTile: Button {
        id: tile

        property string mode
        property string iconName
        property string title
        property string description
        property bool experimental: false

        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 188
        padding: 18
        hoverEnabled: true
        onClicked: page.selectMode(mode)

        background: Rectangle {
            radius: 9
            color: tile.down ? "#e8f1f6" : tile.hovered ? "#f3f8fb" : "white"
            border.width: tile.visualFocus ? 2 : 1
            border.color: tile.visualFocus ? "#007ca7" : "#cdd8e2"
        }

        contentItem: ColumnLayout {
            spacing: 10

            RowLayout {
                Layout.fillWidth: true

                VornIcon {
                    name: tile.iconName
                    size: 30
                    tint: "#007ca7"
                }

                Item {
                    Layout.fillWidth: true
                }

                Rectangle {
                    visible: tile.experimental
                    implicitWidth: badgeText.implicitWidth + 14
                    implicitHeight: 23
                    radius: 5
                    color: "#eee4fa"

                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        text: qsTr("Experimental")
                        textFormat: Text.PlainText
                        font.family: "Stack Sans Text"
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        color: "#7134a3"
                    }
                }
            }

            Text {
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                font.family: "Stack Sans Text"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: "#231f23"
            }

            Text {
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: tile.description
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: "Stack Sans Text"
                font.pixelSize: 12
                color: "#6c696b"
            }
        }
    }

    HomeDialog {
        id: credentials
        objectName: "credentialsDialog"
        onOpened: user.forceActiveFocus()
        onClosed: {
            password.clear()
            password.revealed = false
        }

        contentItem: ColumnLayout {
            spacing: 20

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Text {
                    objectName: "credentialsHeading"
                    Layout.fillWidth: true
                    text: qsTr("Connect to %1").arg(page.selectedName)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: "Stack Sans Headline"
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    color: "#231f23"
                }

                HomeButton {
                    objectName: "closeCredentials"
                    iconName: "x"
                    quiet: true
                    compact: true
                    Accessible.name: qsTr("Close credentials")
                    onClicked: credentials.close()
                }
            }

            Text {
                objectName: "credentialsExplanation"
                Layout.fillWidth: true
                text: page.selectedMode === "applications"
                      ? qsTr("Open remote applications with the Windows account on this device.")
                      : qsTr("Open a Desktop session with the Windows account on this device.")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: "Stack Sans Text"
                font.pixelSize: 12
                color: "#64788e"
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 7

                Text {
                    text: qsTr("Windows username")
                    textFormat: Text.PlainText
                    font.family: "Stack Sans Text"
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: "#334b63"
                }

                HomeField {
                    id: user
                    objectName: "windowsUser"
                    Layout.fillWidth: true
                    placeholderText: "DOMAIN\\username"
                    iconName: "user-round"
                    font.family: "Segoe UI"
                    Accessible.name: qsTr("Windows username")
                    onAccepted: password.forceActiveFocus()
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 7

                Text {
                    text: qsTr("Password")
                    textFormat: Text.PlainText
                    font.family: "Stack Sans Text"
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: "#334b63"
                }

                HomeField {
                    id: password
                    objectName: "windowsPassword"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Enter your password")
                    iconName: "lock-keyhole"
                    passwordField: true
                    font.family: "Segoe UI"
                    Accessible.name: qsTr("Windows password")
                    onAccepted: {
                        if (connectButton.enabled)
                            page.connectSelected()
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 10

                HomeButton {
                    objectName: "cancelCredentials"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: qsTr("Cancel")
                    onClicked: credentials.close()
                }

                HomeButton {
                    id: connectButton
                    objectName: "confirmCredentials"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    primary: true
                    trailingIcon: true
                    iconName: "arrow-right"
                    text: qsTr("Connect")
                    enabled: user.text.trim() !== "" && password.text !== "" && !App.busy
                    onClicked: page.connectSelected()
                }
            }
        }
    }

    HomeDialog {
        id: addHelp
        objectName: "addDeviceDialog"
        onOpened: deviceId.forceActiveFocus()

        contentItem: ColumnLayout {
            spacing: 16

            RowLayout {
                Layout.fillWidth: true

                Text {
                    Layout.fillWidth: true
                    text: qsTr("Add a device")
                    textFormat: Text.PlainText
                    font.family: "Stack Sans Headline"
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    color: "#231f23"
                }

                HomeButton {
                    objectName: "closeAddDevice"
                    iconName: "x"
                    quiet: true
                    compact: true
                    Accessible.name: qsTr("Close add device")
                    onClicked: addHelp.close()
                }
            }

            Text {
                Layout.fillWidth: true
                text: qsTr("Enter the full device ID shared by another device owner. Devices you own already appear automatically.")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                lineHeight: 1.5
                font.family: "Stack Sans Text"
                font.pixelSize: 12
                color: "#6c696b"
            }

            HomeField {
                id: deviceId
                objectName: "deviceId"
                Layout.fillWidth: true
                placeholderText: "00000000-0000-0000-0000-000000000000"
                maximumLength: 38
                enabled: !App.busy
                Accessible.name: qsTr("Device ID")
                onAccepted: {
                    if (addButton.enabled)
                        page.saveDevice()
                }
            }

            HomeButton {
                id: addButton
                objectName: "saveDevice"
                Layout.fillWidth: true
                primary: true
                iconName: "bookmark"
                text: App.busy ? qsTr("Saving…") : qsTr("Save device")
                enabled: deviceId.text.trim().length >= 36 && !App.busy
                onClicked: page.saveDevice()
            }
        }
    }

    HomeDialog {
        id: deviceDetails
        objectName: "deviceDetails"

        contentItem: ColumnLayout {
            spacing: 16

            Text {
                objectName: "detailsTitle"
                Layout.fillWidth: true
                text: page.selectedName
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: "Stack Sans Headline"
                font.pixelSize: 22
                font.weight: Font.DemiBold
                color: "#231f23"
            }

            Text {
                id: detailsSummary
                objectName: "detailsSummary"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.6
                font.family: "Stack Sans Text"
                font.pixelSize: 12
                color: "#6c696b"
            }

            Text {
                objectName: "detailsId"
                Layout.fillWidth: true
                text: qsTr("Device ID: %1").arg(page.selectedId)
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                font.family: "Stack Sans Text"
                font.pixelSize: 11
                color: "#6c696b"
            }

            HomeButton {
                objectName: "closeDetails"
                Layout.alignment: Qt.AlignRight
                text: qsTr("Close")
                onClicked: deviceDetails.close()
            }
        }
    }
}
