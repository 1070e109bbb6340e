import QtQuick
import QtQuick.Controls.Basic
import Zorvanesse
import "../components"

// The sign-in screen: a white form pane and, on wide windows, a photographic pane. It
// hands the typed e-mail and password to the controller and only decides when the
// button may submit; the controller validates, signs in and reports failures as toasts.
Item {
    id: page
    objectName: "signInPage"

    readonly property bool compact: width < 840
    // Halves round up: Math.round does so for positive values.
    readonly property int formPaneWidth: compact ? width : Math.round(width * 0.52)
    readonly property int inset: compact ? 28 : 48
    readonly property int bottomInset: compact ? 28 : 40

    function submitPassword() {
        if (App.busy)
            return
        App.signInWithPassword(emailField.text, passwordField.text)
    }

    anchors.fill: parent

    Rectangle {
        anchors.fill: parent
        color: "#ffffff"
    }

    Item {
        id: formPane
        objectName: "formPane"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: page.formPaneWidth

        BrandMark {
            objectName: "brandMark"
            x: page.inset
            y: page.compact ? 28 : 40
        }

        Column {
            id: form
            objectName: "signInForm"
            anchors.centerIn: parent
            width: Math.min(405, formPane.width - (page.compact ? 56 : 96))
            spacing: 16

            Text {
                width: form.width
                text: "Sign in"
                textFormat: Text.PlainText
                color: "#231f23"
                font.family: "Segoe UI Variable Display"
                font.pixelSize: 30
                font.weight: Font.DemiBold
                font.letterSpacing: -0.6
            }

            Item {
                width: form.width
                height: lead.implicitHeight + 4

                Text {
                    id: lead
                    width: parent.width
                    text: "Welcome back. Sign in to your workspace."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: "#625c61"
                    font.family: "Segoe UI Variable Text"
                    font.pixelSize: 14
                    lineHeight: 1.35
                }
            }

            Column {
                width: form.width
                spacing: 14

                AuthTextField {
                    id: emailField
                    objectName: "accountEmail"
                    width: parent.width
                    label: "Email"
                    placeholderText: "name@example.com"
                    onAccepted: passwordField.forceActiveFocus()
                }

                AuthTextField {
                    id: passwordField
                    objectName: "accountPassword"
                    width: parent.width
                    label: "Password"
                    placeholderText: "Enter your password"
                    password: true
                    onAccepted: page.submitPassword()
                }

                Item {
                    width: parent.width
                    height: forgotLink.implicitHeight

                    PageLink {
                        id: forgotLink
                        objectName: "forgotPassword"
                        anchors.right: parent.right
                        text: "Forgot password?"
                        font.weight: Font.Normal
                        onActivated: App.openPasswordReset()
                    }
                }

                PrimaryButton {
                    objectName: "passwordSubmit"
                    width: parent.width
                    implicitHeight: 48
                    text: App.busy ? "Signing in..." : "Sign in"
                    enabled: !App.busy && emailField.text.trim() !== "" && passwordField.text !== ""
                    onClicked: page.submitPassword()
                }
            }
        }

        Row {
            objectName: "signInFooter"
            x: page.inset
            anchors.bottom: parent.bottom
            anchors.bottomMargin: page.bottomInset
            spacing: 5

            Text {
                text: "New to Zorvanesse?"
                textFormat: Text.PlainText
                color: "#777075"
                font.family: "Segoe UI Variable Text"
                font.pixelSize: 13
            }

            PageLink {
                objectName: "createAccount"
                text: "Create an account"
                font.weight: Font.Medium
                onActivated: App.openCreateAccount()
            }
        }
    }

    Loader {
        objectName: "visualPaneLoader"
        active: !page.compact
        anchors.left: formPane.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom

        sourceComponent: Rectangle {
            objectName: "visualPane"
            color: "#231f23"
            clip: true

            Image {
                objectName: "workstationPhoto"
                anchors.fill: parent
                source: "qrc:/assets/assets/auth-workstation.jpg"
                asynchronous: true
                sourceSize: Qt.size(1200, 1000)
                fillMode: Image.PreserveAspectCrop
                horizontalAlignment: Image.AlignHCenter
                verticalAlignment: Image.AlignVCenter
            }

            Rectangle {
                anchors.fill: parent
                gradient: Gradient {
                    GradientStop { position: 0; color: "#16000000" }
                    GradientStop { position: 0.58; color: "#33000000" }
                    GradientStop { position: 1; color: "#b8231f23" }
                }
            }

            Column {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 44
                spacing: 10

                Text {
                    width: parent.width
                    text: "Your Windows workspace, wherever you need it."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: "#ffffff"
                    font.family: "Segoe UI Variable Display"
                    font.pixelSize: 30
                    font.weight: Font.DemiBold
                    font.letterSpacing: -0.6
                }

                Text {
                    width: parent.width
                    text: "Use the native low-latency client without moving your workstation or your applications."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: "#e9e5e7"
                    font.family: "Segoe UI Variable Text"
                    font.pixelSize: 14
                    lineHeight: 1.35
                }
            }
        }
    }

    // A text link: underlined and darker under the pointer, a pointing hand, the link
    // role; it takes no keyboard focus.
    component PageLink: Text {
        id: link

        signal activated()

        textFormat: Text.PlainText
        color: linkArea.containsMouse ? "#231f23" : "#625c61"
        font.family: "Segoe UI Variable Text"
        font.pixelSize: 13
        font.underline: linkArea.containsMouse
        Accessible.role: Accessible.Link
        Accessible.name: text

        MouseArea {
            id: linkArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: link.activated()
        }
    }
}
