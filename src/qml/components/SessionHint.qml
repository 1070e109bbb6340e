import QtQuick

// Pill with the overlay shortcut at the start of a desktop session; it goes for good
// 5 s after video is there and hides while the overlay is open.
Rectangle {
    id: root

    property bool overlayOpen: false
    property bool expired: false

    objectName: "sessionHint"
    width: label.implicitWidth + 20
    height: 26
    radius: 13
    color: "#c9292d33"
    border.width: 1
    border.color: "#665a626d"
    opacity: !expired && !overlayOpen ? 1 : 0
    visible: opacity > 0

    Behavior on opacity {
        NumberAnimation {
            duration: App.reducedMotion ? 0 : 180
            easing.type: Easing.InOutCubic
        }
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: qsTr("Ctrl + Shift + Q  ·  Open overlay")
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 11
        color: "#e3e6eb"
    }

    Timer {
        objectName: "expiryTimer"
        interval: 5000
        running: App.hasVideoFrame && !root.expired
        onTriggered: root.expired = true
    }
}
