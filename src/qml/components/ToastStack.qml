import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// The controller's notifications as toasts in the bottom-right corner of the window.
// App.notifications (oldest first) is the only record: the stack shows its first three
// entries, and a toast leaves when its entry leaves the list. Toasts keep their item,
// fade and countdown while they stay among the first three.
Popup {
    id: stack

    property bool dark: App.page === "workspace"

    // At most this many toasts, and at most this much of a message laid out: the
    // message comes from the service or the host, and one long text must not grow the
    // stack beyond the window or cost unbounded layout.
    readonly property int maxShown: 3
    readonly property int maxMessageLength: 1000
    readonly property int maxMessageLines: 8

    function sync() {
        const entries = (App.notifications || []).slice(0, maxShown)
        const wanted = entries.map(function (entry) { return Number(entry.id) })
        for (let row = shown.count - 1; row >= 0; --row) {
            if (wanted.indexOf(shown.get(row).entryId) < 0)
                shown.remove(row)
        }
        for (let i = 0; i < entries.length; ++i) {
            const entry = entries[i]
            const fields = {
                entryId: Number(entry.id),
                severity: String(entry.severity),
                message: String(entry.message).slice(0, maxMessageLength),
                count: Number(entry.count)
            }
            if (i < shown.count && shown.get(i).entryId === fields.entryId)
                shown.set(i, fields)
            else
                shown.insert(i, fields)
        }
    }

    objectName: "toastStack"
    parent: T.Overlay.overlay
    width: parent ? Math.min(390, parent.width - 32) : 390
    x: parent ? parent.width - width - 16 : 0
    y: parent ? parent.height - height - 16 : 0
    padding: 0
    background: null
    z: 10000
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    visible: App.notifications.length > 0

    ListModel {
        id: shown
    }

    Connections {
        target: App

        function onNotificationsChanged() {
            stack.sync()
        }
    }

    Component.onCompleted: sync()

    contentItem: Column {
        spacing: 8

        Repeater {
            model: shown

            Rectangle {
                id: toast

                required property real entryId
                required property string severity
                required property string message
                required property int count

                property bool showing: false
                property bool dismissing: false
                readonly property color tone: severity === "error" ? (stack.dark ? "#f39ca3" : "#b13947")
                                            : severity === "warning" ? (stack.dark ? "#edc35f" : "#8b6507")
                                            : (stack.dark ? "#8ccaae" : "#287250")
                readonly property string heading: severity === "error" ? qsTr("Error")
                                                : severity === "warning" ? qsTr("Warning")
                                                : qsTr("Success")

                function dismiss() {
                    dismissing = true
                    removal.start()
                }

                objectName: "toast" + entryId
                width: stack.availableWidth
                height: row.height + 24
                radius: 10
                color: stack.dark ? "#2b3037" : "#ffffff"
                border.width: 1
                border.color: stack.dark ? "#505761" : "#dce4ec"
                opacity: showing && !dismissing ? 1 : 0

                Behavior on opacity {
                    NumberAnimation {
                        duration: App.reducedMotion ? 0 : 140
                        easing.type: Easing.InOutCubic
                    }
                }

                Accessible.role: Accessible.StaticText
                Accessible.name: heading + ". " + message

                Component.onCompleted: showing = true

                HoverHandler {
                    id: hover
                }

                Timer {
                    objectName: "countdown"
                    interval: toast.severity === "error" ? 8000 : toast.severity === "warning" ? 6000 : 4000
                    running: stack.visible && !hover.hovered && !toast.dismissing
                    onTriggered: toast.dismiss()
                }

                Timer {
                    id: removal
                    interval: App.reducedMotion ? 1 : 140
                    onTriggered: App.dismissNotification(toast.entryId)
                }

                Row {
                    id: row
                    x: 12
                    y: 12
                    width: toast.width - 24
                    spacing: 10

                    VornIcon {
                        objectName: "severityIcon"
                        size: 20
                        name: toast.severity === "error" ? "x-circle"
                            : toast.severity === "warning" ? "alert-triangle"
                            : "check-circle"
                        tint: toast.tone
                    }

                    Column {
                        width: row.width - 20 - 24 - 2 * row.spacing
                        spacing: 4

                        Text {
                            objectName: "toastHeading"
                            width: parent.width
                            text: toast.count > 1 ? toast.heading + " · " + toast.count : toast.heading
                            textFormat: Text.PlainText
                            font.family: "Inter"
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: toast.tone
                        }

                        Text {
                            objectName: "toastMessage"
                            width: parent.width
                            text: toast.message
                            textFormat: Text.PlainText
                            font.family: "Inter"
                            font.pixelSize: 13
                            color: stack.dark ? "#eef0f4" : "#283d55"
                            wrapMode: Text.Wrap
                            maximumLineCount: stack.maxMessageLines
                            elide: Text.ElideRight
                        }
                    }

                    ToolButton {
                        id: closeButton
                        objectName: "dismissButton"
                        implicitWidth: 24
                        implicitHeight: 24
                        padding: 0
                        hoverEnabled: true
                        focusPolicy: Qt.TabFocus
                        Accessible.name: qsTr("Dismiss notification")
                        onClicked: toast.dismiss()

                        contentItem: Item {
                            VornIcon {
                                anchors.centerIn: parent
                                name: "x"
                                size: 14
                                tint: stack.dark ? "#bac1cb" : "#65758a"
                            }
                        }

                        background: Rectangle {
                            radius: 5
                            color: closeButton.hovered ? (stack.dark ? "#414852" : "#edf2f6") : "transparent"
                            border.width: closeButton.visualFocus ? 1 : 0
                            border.color: "#007ca7"
                        }
                    }
                }
            }
        }
    }
}
