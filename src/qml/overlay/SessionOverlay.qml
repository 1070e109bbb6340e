import QtQuick
import QtQuick.Controls.Basic
import "../components"

// The session overlay's shell until its pages exist: a dark layer over the session
// view that takes the input while open, gives it back on closing (then `resumed()`),
// closes itself without `resumed()` when another component takes the input, and
// follows the overlay hotkey outside applications mode once the first frame is there.
Item {
    id: overlay
    objectName: "sessionOverlay"

    property bool opened: false
    property bool applicationsMode: false
    property int currentPage: 0

    signal openMonitor(var streamId)
    signal toggleFullscreen()
    signal resumed()

    function toggle() {
        if (opened)
            closeOverlay()
        else
            openOverlay()
    }

    function openOverlay() {
        App.input.overlayOwner = overlay
        opened = true
        overlay.forceActiveFocus(Qt.OtherFocusReason)
    }

    function closeOverlay() {
        opened = false
        if (App.input.overlayOwner === overlay) {
            App.input.overlayOwner = null
            resumed()
        }
    }

    function showPage(index) {
        currentPage = index
    }

    visible: opened || opacity > 0
    enabled: opened
    focus: opened
    opacity: opened ? 1 : 0

    Behavior on opacity {
        NumberAnimation {
            duration: App.reducedMotion ? 0 : 180
            easing.type: Easing.InOutCubic
        }
    }

    Keys.onEscapePressed: function (event) {
        event.accepted = true
        overlay.closeOverlay()
    }

    Connections {
        target: App.input

        function onOverlayRequested() {
            if (!overlay.applicationsMode && App.hasVideoFrame)
                overlay.toggle()
        }

        function onOverlayOwnerChanged() {
            if (overlay.opened && App.input.overlayOwner !== overlay)
                overlay.opened = false
        }
    }

    Component.onDestruction: {
        if (App.input.overlayOwner === overlay)
            App.input.overlayOwner = null
    }

    Rectangle {
        anchors.fill: parent
        color: "#d9111316"
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: function (wheel) { wheel.accepted = true }
    }

    Row {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 24
        spacing: 8

        VornButton {
            objectName: "overlayFullscreen"
            visible: !overlay.applicationsMode
            dark: true
            iconName: "maximize"
            Accessible.name: qsTr("Fullscreen")
            onClicked: overlay.toggleFullscreen()
        }

        VornButton {
            objectName: "closeOverlay"
            dark: true
            iconName: "x"
            width: 40
            height: 40
            Accessible.name: qsTr("Close overlay")
            onClicked: overlay.closeOverlay()
        }
    }
}
