import QtQuick
import QtQuick.Controls.Basic

// Number field of the Vorn family: minus on the left, plus on the right, the value
// centred between them. Range, step and conversions are the caller's.
SpinBox {
    id: control

    implicitHeight: 32
    leftPadding: 30
    rightPadding: 30
    font.family: "Inter"
    font.pixelSize: 12

    contentItem: TextInput {
        text: control.textFromValue(control.value, control.locale)
        font: control.font
        color: "#eef0f4"
        selectionColor: "#416178"
        selectedTextColor: "white"
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !control.editable
        validator: control.validator
        inputMethodHints: Qt.ImhFormattedNumbersOnly
    }

    background: Rectangle {
        implicitWidth: 96
        radius: 7
        border.width: 1
        color: "#2e333a"
        border.color: control.visualFocus ? "#a5c6d5" : "#4a5058"
    }

    up.indicator: Rectangle {
        x: control.width - 28
        implicitWidth: 28
        width: 28
        height: control.height
        radius: 7
        color: control.up.pressed ? "#454b54" : "transparent"

        VornIcon {
            objectName: "plusIcon"
            anchors.centerIn: parent
            name: "plus"
            size: 13
            tint: parent.enabled ? "#d0d4dc" : "#727a84"
        }
    }

    down.indicator: Rectangle {
        x: 0
        implicitWidth: 28
        width: 28
        height: control.height
        radius: 7
        color: control.down.pressed ? "#454b54" : "transparent"

        VornIcon {
            objectName: "minusIcon"
            anchors.centerIn: parent
            name: "minus"
            size: 13
            tint: parent.enabled ? "#d0d4dc" : "#727a84"
        }
    }
}
