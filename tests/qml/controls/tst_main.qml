import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The main window: pages by the controller's page and the applications session, the
// restore-failed page, stepping aside for an applications session and back, the tray's
// overlay request, and closing. Writes a screenshot of each page.
Item {
    id: scene
    width: 200
    height: 100

    Component {
        id: mainComponent

        Main {}
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        property var window: null

        function init() {
            AppMock.reset()
            Tray.resetCalls()
            window = createTemporaryObject(mainComponent, scene)
            verify(window !== null)
        }

        function loader() {
            return findChild(window.contentItem, "pageLoader")
        }

        function overlayLoader() {
            return findChild(window.contentItem, "appsOverlayLoader")
        }

        // The type of the loaded page: the inline pages by object name, the page types
        // by their QML type name.
        function pageName() {
            const item = loader().item
            if (!item)
                return "none"
            if (item.objectName === "restoreFailedPage" || item.objectName === "loadingPage")
                return item.objectName
            return String(item).replace(/(_QMLTYPE_\d+)?\(.*$/, "")
        }

        function startApplicationsSession() {
            AppMock.set("sessionMode", "applications")
            AppMock.set("connectionState", "connected")
            AppMock.set("page", "applications")
        }

        function test_createdHidden() {
            compare(window.visible, false)
            compare(window.title, "Zorvanesse Client")
            compare(window.width, 1060)
            compare(window.height, 680)
            compare(window.minimumWidth, 720)
            compare(window.minimumHeight, 580)
            verify(Qt.colorEqual(window.color, "#f7f6f5"))
            compare(pageName(), "loadingPage")
            compare(overlayLoader().active, false, "no overlay window at start-up")
        }

        function test_pageSelection_data() {
            return [
                { tag: "loading", page: "loading", apps: false, shown: "loadingPage" },
                { tag: "sign in", page: "signIn", apps: false, shown: "SignInPage" },
                { tag: "hosts", page: "hosts", apps: false, shown: "HostPickerPage" },
                { tag: "restore failed", page: "restoreFailed", apps: false, shown: "restoreFailedPage" },
                { tag: "workspace", page: "workspace", apps: false, shown: "WorkspacePage" },
                { tag: "applications without session", page: "applications", apps: false, shown: "SignInPage" },
                { tag: "unknown page", page: "", apps: false, shown: "SignInPage" },
                { tag: "applications session", page: "applications", apps: true, shown: "none" },
                { tag: "hosts during applications session", page: "hosts", apps: true, shown: "none" },
                { tag: "workspace wins over applications", page: "workspace", apps: true, shown: "WorkspacePage" }
            ]
        }

        function test_pageSelection(data) {
            if (data.apps) {
                AppMock.set("sessionMode", "applications")
                AppMock.set("connectionState", "connected")
            }
            AppMock.set("page", data.page)
            compare(window.appsActive, data.apps)
            compare(pageName(), data.shown)
        }

        function test_pagesAreBuiltAnew() {
            AppMock.set("page", "hosts")
            const first = loader().item
            AppMock.set("page", "signIn")
            AppMock.set("page", "hosts")
            verify(loader().item !== first, "a page keeps nothing from an earlier showing")
        }

        function test_restoreFailedPage() {
            AppMock.set("error", "The sign-in could not be restored. <b>Try again</b>.")
            AppMock.set("page", "restoreFailed")
            const page = loader().item
            const tryAgain = findChild(page, "tryAgain")
            const signIn = findChild(page, "signIn")
            compare(findChild(page, "restoreError").text, "The sign-in could not be restored. <b>Try again</b>.")
            compare(findChild(page, "restoreError").textFormat, Text.PlainText)
            compare(tryAgain.text, "Try again")
            compare(tryAgain.primary, true)
            compare(signIn.text, "Sign in")
            AppMock.set("busy", true)
            compare(tryAgain.enabled, false)
            compare(signIn.enabled, false)
            AppMock.set("busy", false)
            verify(tryAgain.enabled && signIn.enabled)
            window.show()
            tryCompare(window, "visible", true)
            waitForRendering(window.contentItem)
            compare(tryAgain.parent.parent.width, 460, "column width at the default size")
            mouseClick(tryAgain)
            compare(AppMock.callCount("Start"), 1)
            mouseClick(signIn)
            compare(AppMock.callCount("showSignIn"), 1)
        }

        function test_restoreFailedColumnAtMinimumWidth() {
            AppMock.set("page", "restoreFailed")
            window.width = 720
            window.show()
            tryCompare(window, "width", 720)
            const column = findChild(loader().item, "tryAgain").parent.parent
            tryCompare(column, "width", 460)
        }

        function test_applicationsSessionStepsAside() {
            AppMock.set("page", "hosts")
            window.show()
            tryCompare(window, "visible", true)
            startApplicationsSession()
            compare(window.visible, false, "hidden at once")
            compare(window.returningFromApps, true)
            verify(overlayLoader().active)
            const overlay = overlayLoader().item
            verify(overlay !== null, "the overlay window is created synchronously")
            tryCompare(overlay, "visible", true, 5000, "openSession shows the overlay")
            compare(pageName(), "none")
            // The tray brings the overlay back after it was hidden.
            overlay.hide()
            Tray.requestOverlay()
            tryCompare(overlay, "visible", true)
            // The session ends: the overlay goes, the window comes back.
            AppMock.set("connectionState", "disconnected")
            AppMock.set("page", "hosts")
            compare(overlayLoader().active, false)
            compare(overlayLoader().item, null)
            compare(window.returningFromApps, false)
            tryCompare(window, "visible", true)
            compare(pageName(), "HostPickerPage")
        }

        function test_applicationsSessionEndingBeforeTheDeferredCall() {
            window.show()
            tryCompare(window, "visible", true)
            AppMock.set("sessionMode", "applications")
            AppMock.set("connectionState", "connected")
            AppMock.set("connectionState", "disconnected")
            compare(overlayLoader().item, null, "overlay destroyed")
            compare(window.returningFromApps, false)
            tryCompare(window, "visible", true)
            wait(50)
            compare(overlayLoader().item, null, "the deferred call opened nothing")
        }

        function test_trayRequestOutsideASessionChangesNothing() {
            Tray.requestOverlay()
            compare(overlayLoader().active, false)
            compare(window.visible, false)
        }

        function test_desktopSessionNeverShowsTheWindow() {
            AppMock.set("sessionMode", "desktop")
            AppMock.set("connectionState", "connected")
            AppMock.set("page", "workspace")
            compare(pageName(), "WorkspacePage")
            AppMock.set("connectionState", "disconnected")
            AppMock.set("page", "hosts")
            wait(20)
            compare(window.visible, false, "start-up had not shown it: nothing shows it")
            compare(window.returningFromApps, false)
        }

        function test_closingEndsTheApplication() {
            window.show()
            tryCompare(window, "visible", true)
            window.close()
            compare(Tray.exitCalls, 1)
            tryCompare(window, "visible", false)
        }

        function test_dialogAndToastsRideOnTheWindow() {
            window.show()
            tryCompare(window, "visible", true)
            AppMock.set("connectionState", "connecting")
            const dialog = findChild(window, "connectionDialog")
            tryCompare(dialog, "opened", true)
            AppMock.notify("error", "The host is offline.")
            const stack = findChild(window, "toastStack")
            tryCompare(stack, "visible", true)
        }

        function test_screenshots_data() {
            return [
                { tag: "loading", page: "loading" },
                { tag: "sign-in", page: "signIn" },
                { tag: "hosts", page: "hosts" },
                { tag: "restore-failed", page: "restoreFailed" },
                { tag: "workspace", page: "workspace" },
                { tag: "connecting", page: "hosts", connecting: true }
            ]
        }

        function test_screenshots(data) {
            AppMock.set("reducedMotion", true)
            AppMock.set("error", "Your saved sign-in has expired. Sign in again to continue.")
            window.destroy()
            window = createTemporaryObject(mainComponent, scene)
            AppMock.set("page", data.page)
            if (data.connecting) {
                AppMock.set("activeHostName", "Studio")
                AppMock.set("connectionStage", 1)
                AppMock.set("connectionState", "connecting")
                AppMock.notify("warning", "The network changed. Reconnecting through the relay.")
            }
            window.show()
            tryCompare(window, "visible", true)
            waitForRendering(window.contentItem)
            grabImage(window.contentItem).save(TestOutputDir + "/main-" + data.tag + ".png")
        }
    }
}
