import QtQuick

// The pointer area over a displayed remote picture (the workspace page's and each
// monitor window's): forwards enter and leave, motion, buttons and wheel of one stream
// to the input controller, in coordinates relative to the picture with the picture's
// current size. It tracks the held buttons (five Qt button bits) itself and forgets
// them whenever input is suspended or resumed. Runs per pointer event (up to 1 kHz):
// the handlers build no objects.
MouseArea {
    id: area

    // The stream the events go to, read at the time of each event.
    property var streamId: 0
    property int pointerButtons: 0

    readonly property int buttonBits: 31

    function sendButtons(mouse) {
        const next = mouse.buttons & buttonBits
        const changed = pointerButtons ^ next
        pointerButtons = next
        if (App.input.relativeMode)
            App.input.relativeButtons(next, changed)
        else
            App.input.absolutePointer(streamId, mouse.x, mouse.y, width, height, next, changed)
    }

    enabled: !App.input.suspended
    hoverEnabled: true
    acceptedButtons: Qt.AllButtons
    cursorShape: App.input.relativeMode ? Qt.BlankCursor : Qt.ArrowCursor
    focus: true

    onEntered: App.input.setPointerActive(streamId, true)
    onExited: App.input.setPointerActive(streamId, false)

    onPositionChanged: function (mouse) {
        if (!App.input.relativeMode)
            App.input.absolutePointer(streamId, mouse.x, mouse.y, width, height, pointerButtons, 0)
    }

    onPressed: function (mouse) {
        sendButtons(mouse)
        area.forceActiveFocus()
    }

    onReleased: function (mouse) {
        sendButtons(mouse)
    }

    onWheel: function (wheel) {
        const vertical = wheel.angleDelta.y
        const horizontal = wheel.angleDelta.x
        if (App.input.relativeMode)
            App.input.relativeButtons(pointerButtons, 0, vertical, horizontal)
        else
            App.input.absolutePointer(streamId, wheel.x, wheel.y, width, height, pointerButtons, 0, vertical,
                                      horizontal)
    }

    Connections {
        target: App.input

        function onSuspendedChanged() {
            area.pointerButtons = 0
        }
    }
}
