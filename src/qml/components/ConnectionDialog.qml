import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts

// Progress of a connection to a host: the six stages with the current one highlighted,
// what that stage does, the seconds elapsed and a button that cancels. Its visibility
// follows the controller's connection state; nobody opens or closes it by call.
Dialog {
    id: dialog

    property int elapsed: 0
    readonly property bool awaitingFrame: App.connectionState === "connected"
                                          && App.sessionMode !== "applications"
                                          && !App.hasVideoFrame
    readonly property var stages: [
        qsTr("Preparing connection"),
        qsTr("Finding the best route"),
        qsTr("Contacting your device"),
        qsTr("Checking the connection"),
        qsTr("Verifying your session"),
        qsTr("Starting the desktop")
    ]
    readonly property var explanations: [
        qsTr("Loading the connection settings for this device."),
        qsTr("Looking for a fast direct route and an available relay."),
        qsTr("Exchanging connection details with your Windows device."),
        qsTr("Testing the available routes."),
        qsTr("Securing the connection and verifying the host."),
        qsTr("Waiting for Windows and the first desktop frame.")
    ]

    // While a connected session waits for its first frame, input stays here instead of
    // going to the remote host.
    function ownInput() {
        if (dialog.visible && App.connectionState === "connected")
            App.input.overlayOwner = dialog
    }

    function releaseInput() {
        if (App.input && App.input.overlayOwner === dialog)
            App.input.overlayOwner = null
    }

    objectName: "connectionDialog"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(460, parent.width - 48) : 460
    padding: 28
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    visible: App.connectionState === "connecting" || awaitingFrame
    font.family: "Inter"
    font.pixelSize: 13

    background: Rectangle {
        radius: 18
        color: "#ffffff"
        border.width: 1
        border.color: "#dbe3eb"
    }

    T.Overlay.modal: Rectangle {
        color: "#66101a25"
    }

    onOpened: {
        elapsed = 0
        ownInput()
        cancelButton.forceActiveFocus()
    }
    onAwaitingFrameChanged: {
        if (awaitingFrame)
            ownInput()
    }
    onClosed: releaseInput()
    Component.onDestruction: releaseInput()

    Timer {
        interval: 1000
        repeat: true
        running: dialog.visible
        onTriggered: dialog.elapsed += 1
    }

    contentItem: ColumnLayout {
        spacing: 18

        RowLayout {
            Layout.fillWidth: true
            spacing: 14

            Rectangle {
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                radius: 14
                color: "#edf7fc"

                VornIcon {
                    id: spinner
                    objectName: "spinner"
                    anchors.centerIn: parent
                    name: "loader-circle"
                    size: 25
                    tint: "#0086b6"

                    RotationAnimator {
                        objectName: "spinnerTurn"
                        target: spinner
                        from: 0
                        to: 360
                        duration: 1100
                        loops: Animation.Infinite
                        running: dialog.visible && !App.reducedMotion
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5

                Label {
                    Layout.fillWidth: true
                    text: qsTr("Connecting to your desktop")
                    textFormat: Text.PlainText
                    color: "#182532"
                    font.pixelSize: 19
                    font.weight: Font.DemiBold
                }

                Label {
                    objectName: "hostName"
                    Layout.fillWidth: true
                    text: App.activeHostName
                    textFormat: Text.PlainText
                    color: "#647282"
                    elide: Text.ElideRight
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: "#e9edf1"
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 5

            Repeater {
                model: dialog.stages

                RowLayout {
                    id: stageRow

                    required property int index
                    required property string modelData
                    readonly property int stage: App.connectionStage
                    readonly property bool done: index < stage
                    readonly property bool current: index === stage

                    objectName: "stage" + index
                    Layout.fillWidth: true
                    Layout.preferredHeight: 30
                    spacing: 12

                    VornIcon {
                        objectName: "stageIcon"
                        size: 16
                        name: stageRow.done ? "check" : stageRow.current ? "loader-circle" : "monitor"
                        tint: stageRow.done ? "#25856b" : stageRow.current ? "#007fae" : "#9ba6b2"
                    }

                    Label {
                        objectName: "stageLabel"
                        Layout.fillWidth: true
                        text: stageRow.modelData
                        textFormat: Text.PlainText
                        color: stageRow.done ? "#344553" : stageRow.current ? "#007da8" : "#687585"
                        font.weight: stageRow.current ? Font.DemiBold : Font.Normal
                    }
                }
            }
        }

        Label {
            objectName: "explanation"
            Layout.fillWidth: true
            Layout.minimumHeight: 44
            text: dialog.explanations[Math.max(0, Math.min(5, App.connectionStage))]
            textFormat: Text.PlainText
            color: "#657485"
            wrapMode: Text.WordWrap
            lineHeight: 1.3
        }

        RowLayout {
            Layout.fillWidth: true

            Label {
                objectName: "elapsedLabel"
                text: qsTr("Elapsed %1 s").arg(dialog.elapsed)
                textFormat: Text.PlainText
                color: "#6b7886"
                font.pixelSize: 11
            }

            Item {
                Layout.fillWidth: true
            }

            VornButton {
                id: cancelButton
                objectName: "cancelConnection"
                text: qsTr("Cancel connection")
                onClicked: App.disconnectHost()
            }
        }
    }
}
