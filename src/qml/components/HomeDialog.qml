import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// Modal light dialog of the pages, centred on the window without header or footer;
// Escape rejects it, a click on the dim layer does nothing. Fades in and out.
Dialog {
    id: dialog

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(440, parent.width - 40) : 440
    padding: 28
    modal: true
    focus: true
    header: null
    footer: null
    font.family: "Stack Sans Text"
    font.pixelSize: 12
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        color: "white"
        radius: 12
        border.width: 1
        border.color: "#dce4ec"
    }

    T.Overlay.modal: Rectangle {
        color: "#66142131"
    }

    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: App.reducedMotion ? 0 : 140
        }
    }

    exit: Transition {
        NumberAnimation {
            property: "opacity"
            from: 1
            to: 0
            duration: App.reducedMotion ? 0 : 100
        }
    }
}
