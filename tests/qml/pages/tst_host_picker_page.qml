import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The host picker: counters, tabs, the filter and the empty state, row texts and the
// details dialog, responsive measures, busy gating, keyboard paths (through a list longer
// than the view too), a long list that makes only the rows in view, the connection road
// through its three dialogs, and saving a shared device. Writes screenshots.
Item {
    id: scene
    width: 1060
    height: 680

    readonly property var sampleHosts: [
        { hostId: "h-office", hostName: "Office PC", osName: "Windows", osVersion: "11", agentVersion: "",
          isOwner: true, canConnect: true },
        { hostId: "h-pc1", hostName: "PC1", osName: "Linux", osVersion: "", agentVersion: "2.3",
          isOwner: false, canConnect: false },
        { hostId: "h-studio", hostName: "Studio <b>bold</b>", osName: "Windows", osVersion: "10",
          agentVersion: "1.4.0", isOwner: true, canConnect: true }
    ]

    Component {
        id: pageComponent

        HostPickerPage {}
    }

    TestCase {
        id: test
        name: "HostPickerPage"
        when: windowShown

        property var page: null

        function init() {
            AppMock.reset()
            AppMock.set("page", "hosts")
            AppMock.set("userHandle", "ada.lovelace")
            Qt.application.version = "0.1.5"
            scene.width = 1060
            scene.height = 680
            page = createTemporaryObject(pageComponent, scene)
            verify(page !== null)
        }

        function child(name) {
            const item = findChild(page, name)
            verify(item !== null, "no element " + name)
            return item
        }

        function showHosts(rows) {
            AppMock.setHosts(rows)
            tryCompare(page, "allCount", rows.length)
            waitForRendering(page)
        }

        function calls(name) {
            return AppMock.calls().filter(call => call.name === name)
        }

        function openDialog(name) {
            const dialog = child(name)
            tryCompare(dialog, "opened", true)
            return dialog
        }

        function closedDialog(name) {
            const dialog = child(name)
            tryCompare(dialog, "visible", false)
            return dialog
        }

        function typeText(text) {
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function counters() {
            return [page.allCount, page.ownedCount, page.savedCount, page.matchingCount]
        }

        // The App.hosts rows the list shows, in its order.
        function shownRows() {
            const list = child("deviceList")
            const rows = []
            for (let i = 0; i < list.count; ++i) {
                list.positionViewAtIndex(i, ListView.Contain)
                rows.push(list.itemAtIndex(i).hostRow)
            }
            return rows
        }

        function manyHosts(n) {
            const rows = []
            for (let i = 0; i < n; ++i)
                rows.push({ hostId: "h" + i, hostName: "Host " + i, osName: "Windows", osVersion: "11",
                            agentVersion: "", isOwner: i % 2 === 0, canConnect: true })
            return rows
        }

        // The list's rows that exist as items (made for the view, not yet released).
        function madeRows() {
            const items = child("deviceList").contentItem.children
            let made = 0
            for (let i = 0; i < items.length; ++i) {
                if (items[i].objectName.startsWith("hostRow"))
                    ++made
            }
            return made
        }

        // The item with the keyboard focus lies wholly inside the list's view.
        function inView(item) {
            const list = child("deviceList")
            const top = item.mapToItem(list, 0, 0).y
            return top >= 0 && top + item.height <= list.height
        }

        function test_noHosts() {
            AppMock.setHosts([])
            wait(0)
            compare(counters(), [0, 0, 0, 0])
            compare(child("emptyState").visible, true)
            compare(child("emptyTitle").text, "No devices yet")
            compare(child("emptyBody").text, "Add your Windows PC to get started.")
            page.section = 1
            compare(child("emptyTitle").text, "No devices yet")
            page.section = 2
            compare(child("emptyTitle").text, "No saved devices yet")
            compare(child("emptyBody").text, "Save a device ID shared by another owner.")
        }

        function test_countersAndTabs() {
            showHosts(scene.sampleHosts)
            compare(counters(), [3, 2, 1, 3])
            compare(child("emptyState").visible, false)
            mouseClick(child("savedDevices"))
            compare(page.section, 2)
            tryCompare(page, "matchingCount", 1)
            compare(shownRows(), [1])
            compare(child("hostRow1").height, 64)
            mouseClick(child("myDevices"))
            tryCompare(page, "matchingCount", 2)
            compare(shownRows(), [0, 2])
            compare(child("myDevices").Accessible.selected, true)
            compare(child("allDevices").Accessible.selected, false)
            // Counters are totals of the whole list.
            compare(counters().slice(0, 3), [3, 2, 1])
        }

        function test_onlySavedHostsOnMyDevices() {
            showHosts([scene.sampleHosts[1]])
            page.section = 1
            tryCompare(page, "matchingCount", 0)
            compare(child("emptyTitle").text, "No devices yet")
            compare(page.savedCount, 1)
        }

        function test_filter_data() {
            return [
                { tag: "WIN matches the OS name", filter: "WIN", visible: [true, false, true] },
                { tag: "OS version is not searched", filter: "11", visible: [false, false, false] },
                { tag: "pc and a blank", filter: "pc ", visible: [true, false, false] },
                { tag: "a single blank", filter: " ", visible: [true, true, true] },
                { tag: "agent version is not searched", filter: "2.3", visible: [false, false, false] },
                { tag: "markup is plain text", filter: "<b>", visible: [false, false, true] }
            ]
        }

        function test_filter(data) {
            showHosts(scene.sampleHosts)
            const filter = child("hostFilter")
            filter.forceActiveFocus()
            typeText(data.filter)
            compare(filter.text, data.filter)
            compare(shownRows(), [0, 1, 2].filter(i => data.visible[i]))
            const matching = data.visible.filter(v => v).length
            tryCompare(page, "matchingCount", matching)
            compare(counters().slice(0, 3), [3, 2, 1], "the filter never changes the counters")
            if (matching === 0) {
                for (let section = 0; section < 3; ++section) {
                    page.section = section
                    compare(child("emptyTitle").text, "No matching devices")
                    compare(child("emptyBody").text, "Try another device name.")
                }
            }
        }

        function test_rowTexts() {
            showHosts(scene.sampleHosts)
            const expected = ["Windows · 11", "Linux · v2.3", "Windows · 10 · v1.4.0"]
            for (let i = 0; i < 3; ++i) {
                const row = child("hostRow" + i)
                compare(findChild(row, "hostSubtitle").text, expected[i])
                compare(findChild(row, "hostName").textFormat, Text.PlainText)
                compare(findChild(row, "hostSubtitle").textFormat, Text.PlainText)
                compare(row.Accessible.name, "Connect to " + scene.sampleHosts[i].hostName)
            }
            compare(findChild(child("hostRow0"), "ownership").text, "Owner")
            compare(findChild(child("hostRow1"), "ownership").text, "Saved")
            compare(child("hostActions1").Accessible.name, "Actions for PC1")
            compare(child("userHandle").text, "ada.lovelace")
            compare(child("appVersion").text, "Zorvanesse Client · 0.1")
            Qt.application.version = "7"
            compare(child("appVersion").text, "Zorvanesse Client · 7")
        }

        function test_emptyHostName() {
            showHosts([{ hostId: "x", hostName: "", osName: "Windows" }])
            compare(child("hostRow0").Accessible.name, "Connect to ")
            compare(findChild(child("hostRow0"), "hostSubtitle").text, "Windows")
        }

        function test_deviceDetails_data() {
            return [
                { tag: "owned, no agent", row: 0,
                  summary: "Windows · 11\nAgent version: —\nOwnership: Your computer\nConnection access: Allowed" },
                { tag: "saved, no OS version", row: 1,
                  summary: "Linux\nAgent version: 2.3\nOwnership: Saved computer\nConnection access: Not allowed" }
            ]
        }

        function test_deviceDetails(data) {
            showHosts(scene.sampleHosts)
            const actions = child("hostActions" + data.row)
            mouseClick(actions)
            const menu = findChild(actions, "hostMenu" + data.row)
            tryCompare(menu, "opened", true)
            compare(menu.width, 170)
            // Right edge on the button's right edge, 4 px below it.
            compare(menu.x + menu.width, actions.width)
            compare(menu.y, actions.height + 4)
            mouseClick(findChild(menu, "hostDetails" + data.row))
            const dialog = openDialog("deviceDetails")
            compare(page.selectedId, scene.sampleHosts[data.row].hostId)
            compare(child("detailsTitle").text, scene.sampleHosts[data.row].hostName)
            compare(child("detailsSummary").text, data.summary)
            compare(child("detailsId").text, "Device ID: " + scene.sampleHosts[data.row].hostId)
            compare(calls("prepareHost").length, 0, "the menu does not reach the row")
            mouseClick(child("closeDetails"))
            closedDialog("deviceDetails")
        }

        function test_responsive_data() {
            return [
                { tag: "939 × 639", width: 939, height: 639, wide: false, short: true, sidebar: 260, handle: 130 },
                { tag: "940 × 640", width: 940, height: 640, wide: true, short: false, sidebar: 320, handle: 220 }
            ]
        }

        function test_responsive(data) {
            AppMock.set("userHandle", "a-very-long-user-handle-that-never-fits-in-the-account-bar-at-all")
            showHosts(scene.sampleHosts)
            scene.width = data.width
            scene.height = data.height
            compare(page.wide, data.wide)
            compare(page.shortWindow, data.short)
            compare(child("pickerHeader").columns, data.wide ? 2 : 1)
            compare(child("sidebarPane").width, data.sidebar)
            compare(findChild(child("hostRow0"), "ownership").visible, data.wide)
            compare(child("userHandle").width, data.handle)
            compare(child("welcomeHeading").font.pixelSize, data.wide ? 24 : 21)
            tryCompare(child("readyIllustration"), "height", data.short ? 100 : 155)
            tryCompare(child("addDevice"), "height", data.short ? 84 : 94)
        }

        function test_busyGating() {
            showHosts(scene.sampleHosts)
            AppMock.set("busy", true)
            mouseClick(child("hostRow0"), 40, 32)
            const row = child("hostRow1")
            row.forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Space)
            compare(calls("prepareHost").length, 0)
            compare(child("refreshHosts").enabled, false)
            compare(child("logout").enabled, false)
            compare(child("account").enabled, true)
            mouseClick(child("hostActions0"))
            tryCompare(findChild(child("hostActions0"), "hostMenu0"), "opened", true)
        }

        function test_accountBarButtons() {
            mouseClick(child("refreshHosts"))
            mouseClick(child("account"))
            mouseClick(child("logout"))
            compare(AppMock.callCount("refreshHosts"), 1)
            compare(AppMock.callCount("openAccount"), 1)
            compare(AppMock.callCount("signOut"), 1)
        }

        function test_rowKeys_data() {
            return [
                { tag: "Return", key: Qt.Key_Return, calls: 1 },
                { tag: "Space", key: Qt.Key_Space, calls: 1 },
                { tag: "keypad Enter", key: Qt.Key_Enter, calls: 0 }
            ]
        }

        function test_rowKeys(data) {
            showHosts(scene.sampleHosts)
            child("hostRow2").forceActiveFocus()
            keyClick(data.key)
            compare(calls("prepareHost").length, data.calls)
            if (data.calls)
                compare(calls("prepareHost")[0].args, ["h-studio"])
        }

        function test_tabOrder() {
            showHosts(scene.sampleHosts)
            page.section = 2
            tryCompare(page, "matchingCount", 1)
            child("allDevices").forceActiveFocus()
            const order = ["myDevices", "savedDevices", "hostFilter", "refreshHosts", "hostRow1", "hostActions1",
                           "addDevice", "account", "logout"]
            for (const name of order) {
                keyClick(Qt.Key_Tab)
                verify(child(name).activeFocus, "focus on " + name)
            }
        }

        // Tab walks the rows in list order, also past the rows the view has made so far,
        // each brought into view, and leaves the list for the sidebar; Backtab walks back,
        // entering from below on the last row's actions button. An empty list is passed over.
        function test_tabThroughALongList_data() {
            return [{ tag: "30 hosts", hosts: 30 }, { tag: "no hosts", hosts: 0 }]
        }

        function test_tabThroughALongList(data) {
            showHosts(manyHosts(data.hosts))
            child("refreshHosts").forceActiveFocus()
            const order = []
            for (let i = 0; i < data.hosts; ++i)
                order.push("hostRow" + i, "hostActions" + i)
            for (const name of order.concat(["addDevice"])) {
                keyClick(Qt.Key_Tab)
                verify(child(name).activeFocus, "focus on " + name)
                if (name !== "addDevice")
                    verify(inView(child(name)), name + " in view")
            }
            for (const name of order.reverse().concat(["refreshHosts"])) {
                keyClick(Qt.Key_Backtab)
                verify(child(name).activeFocus, "back on " + name)
                if (name !== "refreshHosts")
                    verify(inView(child(name)), name + " in view")
            }
        }

        // A thousand hosts: the counters count them all, the list makes the rows in view
        // (and a few around it), and scrolling to the end makes the last one.
        function test_longListMakesOnlyTheRowsInView() {
            showHosts(manyHosts(1000))
            compare(counters(), [1000, 500, 500, 1000])
            verify(madeRows() < 40, madeRows() + " rows made")
            const list = child("deviceList")
            compare(list.contentHeight, 10 + 1000 * 64 + 999 * 4 + 18)
            list.positionViewAtEnd()
            tryVerify(() => findChild(list, "hostRow999") !== null)
            verify(madeRows() < 40, madeRows() + " rows made at the end")
            child("hostFilter").text = "host 99"
            tryCompare(page, "matchingCount", 11)
            compare(shownRows(), [99, 990, 991, 992, 993, 994, 995, 996, 997, 998, 999])
        }

        function test_clickStartsTheRoadAndBothModesOpenTheChoice() {
            showHosts(scene.sampleHosts)
            mouseClick(child("hostRow2"), 40, 32)
            compare(calls("prepareHost").length, 1)
            compare(calls("prepareHost")[0].args, ["h-studio"])
            compare(page.selectedId, "h-studio")
            compare(page.selectedName, "Studio <b>bold</b>")
            openDialog("capabilitiesDialog")
            // The controller clears busy first, then answers.
            AppMock.set("busy", false)
            App.hostCapabilitiesReady("h-studio", true, true)
            closedDialog("capabilitiesDialog")
            openDialog("sessionTypeDialog")
            compare(child("sessionTypeHost").text, "Studio <b>bold</b>")
            compare(child("sessionTypeHost").textFormat, Text.PlainText)
            compare(child("chooseApps").Accessible.name, "Apps, experimental")
            waitForRendering(child("sessionTypeDialog").contentItem)
            grabImage(child("sessionTypeDialog").contentItem).save(TestOutputDir + "/page-host-picker-session-type.png")
            mouseClick(child("chooseApps"))
            compare(page.selectedMode, "applications")
            closedDialog("sessionTypeDialog")
            openDialog("credentialsDialog")
            compare(child("credentialsHeading").text, "Connect to Studio <b>bold</b>")
            compare(child("credentialsExplanation").text,
                    "Open remote applications with the Windows account on this device.")
            verify(child("windowsUser").activeFocus, "the user name takes the focus")
            typeText(" ada ")
            keyClick(Qt.Key_Return)
            verify(child("windowsPassword").activeFocus, "Return moves to the password")
            compare(calls("connectHost").length, 0)
            typeText("pw")
            waitForRendering(child("credentialsDialog").contentItem)
            grabImage(child("credentialsDialog").contentItem).save(TestOutputDir + "/page-host-picker-credentials.png")
            keyClick(Qt.Key_Return)
            compare(calls("connectHost").length, 1)
            compare(calls("connectHost")[0].args, [2, " ada ", "pw", "applications"])
            closedDialog("credentialsDialog")
            compare(child("windowsPassword").text, "")
            compare(child("windowsUser").text, " ada ")
        }

        function test_singleModeGoesStraightToCredentials_data() {
            return [
                { tag: "applications only", desktop: false, apps: true, mode: "applications",
                  text: "Open remote applications with the Windows account on this device." },
                { tag: "desktop only", desktop: true, apps: false, mode: "desktop",
                  text: "Open a Desktop session with the Windows account on this device." }
            ]
        }

        function test_singleModeGoesStraightToCredentials(data) {
            showHosts(scene.sampleHosts)
            page.openCredentials("h-office", "Office PC")
            AppMock.set("busy", false)
            App.hostCapabilitiesReady("h-office", data.desktop, data.apps)
            openDialog("credentialsDialog")
            compare(child("sessionTypeDialog").visible, false)
            compare(page.selectedMode, data.mode)
            compare(child("credentialsExplanation").text, data.text)
            child("windowsUser").text = "ada"
            child("windowsPassword").text = "pw"
            mouseClick(child("confirmCredentials"))
            compare(calls("connectHost")[0].args, [0, "ada", "pw", data.mode])
        }

        function test_answerForAnotherHostIsIgnored() {
            showHosts(scene.sampleHosts)
            page.openCredentials("h-office", "Office PC")
            openDialog("capabilitiesDialog")
            App.hostCapabilitiesReady("h-pc1", true, true)
            wait(50)
            compare(child("capabilitiesDialog").visible, true)
            compare(child("sessionTypeDialog").visible, false)
            AppMock.set("busy", false)
            closedDialog("capabilitiesDialog")
            App.hostCapabilitiesReady("h-pc1", true, false)
            wait(50)
            compare(child("credentialsDialog").visible, false)
        }

        function test_preflightCancel_data() {
            return [
                { tag: "Cancel button", how: "button", cancels: 1 },
                { tag: "Escape", how: "escape", cancels: 1 },
                { tag: "busy falls", how: "busy", cancels: 0 }
            ]
        }

        function test_preflightCancel(data) {
            showHosts(scene.sampleHosts)
            page.openCredentials("h-office", "Office PC")
            openDialog("capabilitiesDialog")
            if (data.how === "button")
                mouseClick(child("cancelCapabilities"))
            else if (data.how === "escape")
                keyClick(Qt.Key_Escape)
            else
                AppMock.set("busy", false)
            closedDialog("capabilitiesDialog")
            compare(AppMock.callCount("cancelHostPreparation"), data.cancels)
            compare(App.busy, false)
            // The host stays selected after a failed or dropped check.
            compare(page.selectedId, "h-office")
        }

        // The controller ignores prepareHost outside the disconnected state and leaves
        // busy as it was: the waiting dialog must not stay up for ever.
        function test_preflightClosesWhenPrepareChangesNothing() {
            showHosts(scene.sampleHosts)
            AppMock.set("connectionState", "connecting")
            page.openCredentials("h-office", "Office PC")
            compare(AppMock.callCount("prepareHost"), 1)
            compare(App.busy, false)
            closedDialog("capabilitiesDialog")
            compare(AppMock.callCount("cancelHostPreparation"), 0)
        }

        function test_sessionTypeCancel_data() {
            return [{ tag: "button", escape: false }, { tag: "Escape", escape: true }]
        }

        function test_sessionTypeCancel(data) {
            page.openCredentials("h-office", "Office PC")
            AppMock.set("busy", false)
            App.hostCapabilitiesReady("h-office", true, true)
            openDialog("sessionTypeDialog")
            if (data.escape)
                keyClick(Qt.Key_Escape)
            else
                mouseClick(child("cancelSessionType"))
            closedDialog("sessionTypeDialog")
            compare(child("credentialsDialog").visible, false)
            compare(AppMock.callCount("cancelHostPreparation"), 0)
        }

        function test_connectEnabling_data() {
            return [
                { tag: "spaces-only user", user: "   ", password: "pw", busy: false, enabled: false },
                { tag: "spaces-only password", user: "ada", password: "  ", busy: false, enabled: true },
                { tag: "no password", user: "ada", password: "", busy: false, enabled: false },
                { tag: "busy", user: "ada", password: "pw", busy: true, enabled: false }
            ]
        }

        function test_connectEnabling(data) {
            showHosts(scene.sampleHosts)
            page.selectedId = "h-office"
            page.selectMode("desktop")
            openDialog("credentialsDialog")
            child("windowsUser").text = data.user
            child("windowsPassword").text = data.password
            AppMock.set("busy", data.busy)
            compare(child("confirmCredentials").enabled, data.enabled)
            child("windowsPassword").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(calls("connectHost").length, data.enabled ? 1 : 0)
        }

        function test_credentialsCloseClearsPasswordOnly_data() {
            return [{ tag: "Cancel", how: "cancelCredentials" }, { tag: "close button", how: "closeCredentials" },
                    { tag: "Escape", how: "escape" }]
        }

        function test_credentialsCloseClearsPasswordOnly(data) {
            page.selectedId = "h-office"
            page.selectMode("desktop")
            openDialog("credentialsDialog")
            child("windowsUser").text = "ada"
            child("windowsPassword").text = "pw"
            child("windowsPassword").revealed = true
            if (data.how === "escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(child(data.how))
            closedDialog("credentialsDialog")
            compare(child("windowsPassword").text, "")
            compare(child("windowsPassword").revealed, false)
            compare(calls("connectHost").length, 0)
            page.selectedId = "h-pc1"
            page.selectMode("desktop")
            openDialog("credentialsDialog")
            compare(child("windowsUser").text, "ada")
        }

        function test_connectFindsHiddenRowAndSkipsAGoneHost() {
            showHosts(scene.sampleHosts)
            child("hostFilter").text = "PC1"
            tryCompare(page, "matchingCount", 1)
            page.selectedId = "h-studio"
            page.selectMode("desktop")
            openDialog("credentialsDialog")
            child("windowsUser").text = "ada"
            child("windowsPassword").text = "pw"
            mouseClick(child("confirmCredentials"))
            compare(calls("connectHost")[0].args[0], 2)
            closedDialog("credentialsDialog")
            // The host left the list before Connect: no call, no message.
            page.selectedId = "h-gone"
            page.selectMode("desktop")
            openDialog("credentialsDialog")
            child("windowsPassword").text = "pw"
            mouseClick(child("confirmCredentials"))
            closedDialog("credentialsDialog")
            compare(calls("connectHost").length, 1)
        }

        function test_addDeviceRules_data() {
            const guid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
            return [
                { tag: "35 characters", text: guid.slice(0, 35), kept: guid.slice(0, 35), enabled: false },
                { tag: "36 characters", text: guid, kept: guid, enabled: true },
                { tag: "a 39th is refused", text: "{" + guid + "}x", kept: "{" + guid + "}", enabled: true },
                { tag: "spaces count for the limit only", text: "  " + guid.slice(0, 34) + "  ",
                  kept: "  " + guid.slice(0, 34) + "  ", enabled: false }
            ]
        }

        function test_addDeviceRules(data) {
            mouseClick(child("addDevice"))
            openDialog("addDeviceDialog")
            verify(child("deviceId").activeFocus, "the field takes the focus")
            typeText(data.text)
            compare(child("deviceId").text, data.kept)
            compare(child("saveDevice").enabled, data.enabled)
            keyClick(Qt.Key_Return)
            compare(calls("saveDevice").length, data.enabled ? 1 : 0)
            if (data.enabled)
                compare(calls("saveDevice")[0].args, [data.kept])
        }

        function test_addDeviceFlow() {
            const guid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
            mouseClick(child("addDevice"))
            openDialog("addDeviceDialog")
            child("deviceId").text = guid
            waitForRendering(child("addDeviceDialog").contentItem)
            grabImage(child("addDeviceDialog").contentItem).save(TestOutputDir + "/page-host-picker-add-device.png")
            mouseClick(child("saveDevice"))
            compare(calls("saveDevice")[0].args, [guid])
            AppMock.set("busy", true)
            compare(child("saveDevice").text, "Saving…")
            compare(child("saveDevice").enabled, false)
            compare(child("deviceId").enabled, false)
            AppMock.set("busy", false)
            // A failure keeps the dialog and its text; Escape closes and keeps the text.
            compare(child("addDeviceDialog").visible, true)
            keyClick(Qt.Key_Escape)
            closedDialog("addDeviceDialog")
            compare(child("deviceId").text, guid)
            mouseClick(child("addDevice"))
            openDialog("addDeviceDialog")
            compare(child("deviceId").text, guid)
            App.deviceAdded()
            closedDialog("addDeviceDialog")
            compare(child("deviceId").text, "")
        }

        function test_freshPageState() {
            showHosts(scene.sampleHosts)
            page.section = 2
            child("hostFilter").text = "x"
            page.destroy()
            page = createTemporaryObject(pageComponent, scene)
            compare(page.section, 0)
            compare(child("hostFilter").text, "")
            compare(page.selectedId, "")
            compare(page.selectedMode, "desktop")
            tryCompare(page, "allCount", 3)
        }

        function test_screenshots() {
            showHosts(scene.sampleHosts)
            tryCompare(child("readyIllustration"), "status", Image.Ready)
            mouseMove(child("hostRow0"), 100, 32)
            waitForRendering(page)
            grabImage(page).save(TestOutputDir + "/page-host-picker.png")
            scene.width = 760
            scene.height = 600
            waitForRendering(page)
            grabImage(page).save(TestOutputDir + "/page-host-picker-narrow.png")
        }
    }
}
