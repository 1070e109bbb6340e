import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Zorvanesse

// The sign-in page: the two-pane and compact measures, when the button may submit, the
// two submit paths with the texts untouched, Return in the e-mail field, the busy
// state, the links, the Tab order and a fresh page per visit. Writes screenshots.
Item {
    id: scene
    width: 1060
    height: 680

    Component {
        id: pageComponent

        SignInPage {}
    }

    TestCase {
        name: "SignInPage"
        when: windowShown

        property var page: null

        function init() {
            AppMock.reset()
            AppMock.set("page", "signIn")
            scene.width = 1060
            scene.height = 680
            page = createTemporaryObject(pageComponent, scene)
            verify(page !== null)
            waitForRendering(page)
        }

        function child(name) {
            const item = findChild(page, name)
            verify(item !== null, "no element " + name)
            return item
        }

        function emailInput() {
            return findChild(child("accountEmail"), "field")
        }

        function passwordInput() {
            return findChild(child("accountPassword"), "field")
        }

        function typeText(text) {
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function fill(email, password) {
            child("accountEmail").text = email
            child("accountPassword").text = password
        }

        function signInCalls() {
            return AppMock.calls().filter(call => call.name === "signInWithPassword")
        }

        function test_measures_data() {
            return [
                { tag: "839 compact", width: 839, compact: true, pane: 839, form: 405, inset: 28, bottom: 28 },
                { tag: "840 two panes", width: 840, compact: false, pane: 437, form: 341, inset: 48, bottom: 40 },
                { tag: "962", width: 962, compact: false, pane: 500, form: 404, inset: 48, bottom: 40 },
                { tag: "963", width: 963, compact: false, pane: 501, form: 405, inset: 48, bottom: 40 },
                { tag: "1060 default", width: 1060, compact: false, pane: 551, form: 405, inset: 48, bottom: 40 },
                { tag: "720 minimum", width: 720, compact: true, pane: 720, form: 405, inset: 28, bottom: 28 }
            ]
        }

        function test_measures(data) {
            scene.width = data.width
            compare(page.compact, data.compact)
            compare(child("formPane").width, data.pane)
            compare(child("signInForm").width, data.form)
            compare(child("brandMark").x, data.inset)
            compare(child("brandMark").y, data.compact ? 28 : 40)
            const footer = child("signInFooter")
            compare(footer.x, data.inset)
            compare(page.height - footer.y - footer.height, data.bottom)
            const visual = child("visualPaneLoader")
            compare(visual.active, !data.compact)
            if (!data.compact) {
                compare(visual.item.width, data.width - data.pane)
                compare(visual.item.height, page.height)
            }
            // The form stays centred in its pane.
            const form = child("signInForm")
            fuzzyCompare(form.x + form.width / 2, data.pane / 2, 0.5)
        }

        function test_visualPaneAtDefaultWidth() {
            compare(child("visualPaneLoader").item.width, 509)
        }

        function test_buttonEnabling_data() {
            return [
                { tag: "both empty", email: "", password: "", busy: false, enabled: false },
                { tag: "spaces-only e-mail", email: "   ", password: "secret", busy: false, enabled: false },
                { tag: "e-mail with spaces around", email: "  a@b.c  ", password: "secret", busy: false, enabled: true },
                { tag: "spaces-only password", email: "a@b.c", password: "   ", busy: false, enabled: true },
                { tag: "no password", email: "a@b.c", password: "", busy: false, enabled: false },
                { tag: "busy", email: "a@b.c", password: "secret", busy: true, enabled: false }
            ]
        }

        function test_buttonEnabling(data) {
            fill(data.email, data.password)
            AppMock.set("busy", data.busy)
            const button = child("passwordSubmit")
            compare(button.enabled, data.enabled)
            compare(button.text, data.busy ? "Signing in..." : "Sign in")
            compare(button.height, 48)
        }

        function test_buttonSubmitsTextsAsTyped() {
            fill("  ada@example.com ", " pass word ")
            mouseClick(child("passwordSubmit"))
            const calls = signInCalls()
            compare(calls.length, 1)
            compare(calls[0].args, ["  ada@example.com ", " pass word "])
        }

        function test_returnInPasswordSubmitsWithoutThePageRule() {
            // The button stays disabled for a blank e-mail, yet Return submits: the
            // controller answers that case with its own message.
            fill("   ", "secret")
            compare(child("passwordSubmit").enabled, false)
            passwordInput().forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(signInCalls().length, 1)
            compare(signInCalls()[0].args, ["   ", "secret"])
            keyClick(Qt.Key_Enter)
            compare(signInCalls().length, 2)
        }

        function test_returnInEmailMovesToPasswordOnly() {
            fill("ada@example.com", "secret")
            emailInput().forceActiveFocus()
            keyClick(Qt.Key_Return)
            verify(passwordInput().activeFocus)
            compare(signInCalls().length, 0)
            typeText("xy")
            compare(child("accountPassword").text, "secretxy")
            compare(child("accountEmail").text, "ada@example.com")
        }

        function test_typingWithRealKeys() {
            emailInput().forceActiveFocus()
            typeText("a@b.c")
            keyClick(Qt.Key_Return)
            typeText("pw")
            keyClick(Qt.Key_Return)
            compare(signInCalls().length, 1)
            compare(signInCalls()[0].args, ["a@b.c", "pw"])
        }

        function test_nothingStartsWhileBusy() {
            fill("ada@example.com", "secret")
            AppMock.set("busy", true)
            mouseClick(child("passwordSubmit"))
            passwordInput().forceActiveFocus()
            keyClick(Qt.Key_Return)
            page.submitPassword()
            compare(signInCalls().length, 0)
            // The fields stay editable and the reveal button keeps working.
            typeText("!")
            compare(child("accountPassword").text, "secret!")
            mouseClick(findChild(child("accountPassword"), "reveal"))
            compare(child("accountPassword").revealPassword, true)
        }

        function test_failureKeepsInput() {
            fill("ada@example.com", "secret")
            AppMock.set("busy", true)
            AppMock.set("busy", false)
            compare(child("accountEmail").text, "ada@example.com")
            compare(child("accountPassword").text, "secret")
            compare(child("passwordSubmit").enabled, true)
            compare(child("passwordSubmit").text, "Sign in")
        }

        function test_links_data() {
            return [
                { tag: "forgot", name: "forgotPassword", call: "openPasswordReset", busy: false },
                { tag: "forgot while busy", name: "forgotPassword", call: "openPasswordReset", busy: true },
                { tag: "create", name: "createAccount", call: "openCreateAccount", busy: false },
                { tag: "create while busy", name: "createAccount", call: "openCreateAccount", busy: true }
            ]
        }

        function test_links(data) {
            AppMock.set("busy", data.busy)
            const link = child(data.name)
            mouseMove(page, page.width - 2, page.height - 2)
            tryCompare(link.font, "underline", false)
            compare(link.color, Qt.color("#625c61"))
            compare(link.font.underline, false)
            mouseMove(link, link.width / 2, link.height / 2)
            tryCompare(link.font, "underline", true)
            compare(link.color, Qt.color("#231f23"))
            mouseClick(link)
            compare(AppMock.callCount(data.call), 1)
            compare(link.Accessible.name, link.text)
            compare(link.Accessible.role, Accessible.Link)
            compare(link.activeFocusOnTab, false)
        }

        function test_tabOrder() {
            fill("a@b.c", "secret")
            // No element has focus when the page is shown.
            verify(!emailInput().activeFocus)
            verify(!passwordInput().activeFocus)
            emailInput().forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(passwordInput().activeFocus, "password after e-mail")
            keyClick(Qt.Key_Tab)
            verify(findChild(child("accountPassword"), "reveal").activeFocus, "reveal after password")
            keyClick(Qt.Key_Tab)
            verify(child("passwordSubmit").activeFocus, "button after reveal")
            keyClick(Qt.Key_Space)
            compare(signInCalls().length, 1)
        }

        function test_tabSkipsDisabledButton() {
            emailInput().forceActiveFocus()
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            verify(!child("passwordSubmit").activeFocus)
            verify(emailInput().activeFocus, "wraps back to the e-mail field")
        }

        function test_freshPageOnEveryVisit() {
            fill("ada@example.com", "secret")
            child("accountPassword").revealPassword = true
            page.destroy()
            page = createTemporaryObject(pageComponent, scene)
            compare(child("accountEmail").text, "")
            compare(child("accountPassword").text, "")
            compare(child("accountPassword").revealPassword, false)
            compare(passwordInput().echoMode, TextInput.Password)
        }

        function test_screenshots() {
            fill("ada@example.com", "secret")
            const photo = child("workstationPhoto")
            tryCompare(photo, "status", Image.Ready)
            compare([photo.sourceSize.width, photo.sourceSize.height], [1200, 1000])
            waitForRendering(page)
            grabImage(page).save(TestOutputDir + "/page-sign-in.png")
            scene.width = 760
            AppMock.set("busy", true)
            waitForRendering(page)
            grabImage(page).save(TestOutputDir + "/page-sign-in-compact-busy.png")
        }
    }
}
