import QtQuick

// Dark veil over a secondary display window while an overlay or dialog of the session
// holds the input, with that display's size, number, refresh rate and bit rate.
Rectangle {
    id: root

    required property var streamId
    property var displayInfo: null

    function refresh() {
        const entries = App.monitors.snapshot()
        for (let i = 0; i < entries.length; ++i) {
            if (entries[i].streamId === streamId) {
                displayInfo = { "number": i + 1, "data": entries[i] }
                return
            }
        }
        displayInfo = null
    }

    color: "#bf101318"
    z: 10
    opacity: App.input.overlayOwner !== null ? 1 : 0
    visible: opacity > 0

    Behavior on opacity {
        NumberAnimation {
            duration: App.reducedMotion ? 0 : 180
            easing.type: Easing.InOutCubic
        }
    }

    onStreamIdChanged: refresh()
    Component.onCompleted: refresh()

    Connections {
        target: App.monitors

        function onDataChanged() {
            root.refresh()
        }

        function onRowsInserted() {
            root.refresh()
        }

        function onRowsRemoved() {
            root.refresh()
        }

        function onModelReset() {
            root.refresh()
        }
    }

    Text {
        objectName: "sizeLine"
        x: 24
        y: 24
        text: root.displayInfo ? root.displayInfo.data.pixelWidth + " × " + root.displayInfo.data.pixelHeight
                                 + "  #" + root.displayInfo.number
                               : ""
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 20
        color: "#eef0f3"
    }

    Text {
        objectName: "rateLine"
        x: 24
        y: 54
        text: root.displayInfo ? root.displayInfo.data.fps + " Hz · " + root.displayInfo.data.bitrateMbps + " Mbps" : ""
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 13
        color: "#bac0c9"
    }
}
