import QtQuick
import QtQuick.Controls.Basic

// Light outlined button of the sign-in family; it has no disabled look of its own.
Button {
    id: control

    implicitHeight: 42
    implicitWidth: Math.max(112, contentItem.implicitWidth + 30)
    hoverEnabled: true
    font.family: "Segoe UI Variable Text"
    font.pixelSize: 14
    font.weight: Font.DemiBold

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: "#231f23"
    }

    background: Rectangle {
        radius: 9
        border.width: 1
        border.color: "#d8d3d0"
        color: control.down ? "#e7e4e2" : control.hovered ? "#eeecea" : "#f7f6f5"
    }
}
