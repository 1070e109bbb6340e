import QtQuick

// Badge over a remote display's video that warns of sustained packet loss (amber) or a
// needed recovery (red) on that display's stream. The controller holds the hysteresis;
// the badge asks it on its signals and every 250 ms while connected, since a held
// level can lapse between two signals. Pointer input passes through to the video.
Item {
    id: root

    required property var streamId
    property int level: 0

    function refresh() {
        level = App.connectionState === "connected" ? App.networkWarningLevel(streamId) : 0
    }

    width: 28
    height: 28
    opacity: level > 0 ? 1 : 0
    visible: opacity > 0

    Behavior on opacity {
        NumberAnimation {
            duration: App.reducedMotion ? 0 : 150
        }
    }

    Accessible.role: Accessible.StaticText
    Accessible.name: level === 2 ? "Network recovery required" : "Sustained network packet loss"

    onStreamIdChanged: refresh()
    Component.onCompleted: refresh()

    Connections {
        target: App

        function onNetworkHealthChanged() {
            root.refresh()
        }

        function onConnectionChanged() {
            root.refresh()
        }
    }

    Timer {
        objectName: "pollTimer"
        interval: 250
        repeat: true
        running: App.connectionState === "connected"
        onTriggered: root.refresh()
    }

    VornIcon {
        objectName: "wifiIcon"
        anchors.centerIn: parent
        name: "wifi"
        size: 26
        tint: root.level === 2 ? "#f07881" : "#edc35f"
    }

    Rectangle {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        width: 12
        height: 12
        radius: 6
        color: "#30343b"

        VornIcon {
            objectName: "alertIcon"
            anchors.centerIn: parent
            name: "alert-circle"
            size: 12
            tint: root.level === 2 ? "#f07881" : "#edc35f"
        }
    }
}
