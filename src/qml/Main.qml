import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import QtQuick.Layouts
import Zorvanesse
import "pages"
import "windows"
import "components"

// The application window: one page at a time by the controller's page, the connection
// dialog and the toasts above it; it steps aside for an applications session (the
// overlay window takes its place) and ends the application when closed.
ApplicationWindow {
    id: root

    readonly property bool appsActive: App.connectionState === "connected"
                                       && App.sessionMode === "applications"
    property bool returningFromApps: false

    function openAppsSession() {
        if (appsActive && appsOverlayLoader.item)
            appsOverlayLoader.item.openSession()
    }

    // Stays hidden until start-up has bound it to the graphics device.
    visible: false
    width: 1060
    height: 680
    minimumWidth: 720
    minimumHeight: 580
    color: "#f7f6f5"
    title: "Zorvanesse Client"

    onAppsActiveChanged: {
        if (appsActive) {
            returningFromApps = true
            root.hide()
            Qt.callLater(root.openAppsSession)
        } else if (returningFromApps) {
            returningFromApps = false
            root.show()
            root.raise()
            root.requestActivate()
        }
    }

    onClosing: function (close) {
        close.accepted = true
        Tray.exitApplication()
    }

    Connections {
        target: Tray

        function onOverlayRequested() {
            if (root.appsActive && appsOverlayLoader.item)
                appsOverlayLoader.item.openOverlay()
        }
    }

    // Created only during an applications session: a child native window created at
    // start-up would make this window native before start-up has bound it.
    Loader {
        id: appsOverlayLoader
        objectName: "appsOverlayLoader"
        active: root.appsActive
        asynchronous: false
        sourceComponent: Component {
            AppsOverlayWindow {}
        }
    }

    ConnectionDialog {}

    ToastStack {}

    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
        sourceComponent: App.page === "workspace" ? workspacePage
                       : root.appsActive ? null
                       : App.page === "hosts" ? hostPickerPage
                       : App.page === "loading" ? loadingPage
                       : App.page === "restoreFailed" ? restoreFailedPage
                       : signInPage
    }

    Component {
        id: signInPage

        SignInPage {}
    }

    Component {
        id: hostPickerPage

        HostPickerPage {}
    }

    Component {
        id: workspacePage

        WorkspacePage {}
    }

    Component {
        id: restoreFailedPage

        Item {
            id: page
            objectName: "restoreFailedPage"

            ColumnLayout {
                anchors.centerIn: parent
                width: Math.min(460, page.width - 64)
                spacing: 20

                Label {
                    Layout.fillWidth: true
                    text: qsTr("Couldn't restore your sign-in")
                    textFormat: Text.PlainText
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                    color: "#231f23"
                }

                Label {
                    objectName: "restoreError"
                    Layout.fillWidth: true
                    text: App.error
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: "#6c696b"
                }

                RowLayout {
                    Layout.fillWidth: true

                    HomeButton {
                        objectName: "tryAgain"
                        Layout.fillWidth: true
                        primary: true
                        text: qsTr("Try again")
                        enabled: !App.busy
                        onClicked: App.Start()
                    }

                    HomeButton {
                        objectName: "signIn"
                        Layout.fillWidth: true
                        text: qsTr("Sign in")
                        enabled: !App.busy
                        onClicked: App.showSignIn()
                    }
                }
            }
        }
    }

    Component {
        id: loadingPage

        Item {
            objectName: "loadingPage"

            BusyIndicator {
                anchors.centerIn: parent
                running: true
            }
        }
    }
}
