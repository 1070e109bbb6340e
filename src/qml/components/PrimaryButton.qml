import QtQuick
import QtQuick.Controls.Basic

// Dark filled button of the sign-in family.
Button {
    id: control

    implicitHeight: 44
    implicitWidth: Math.max(128, contentItem.implicitWidth + 34)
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
        color: !control.enabled ? "#aaa4a8" : "white"
    }

    background: Rectangle {
        radius: 9
        border.width: 1
        color: !control.enabled ? "#ebe8e7"
             : control.down ? "#393238"
             : control.hovered ? "#302a30"
             : "#231f23"
        border.color: !control.enabled ? "#ddd8d5" : "#231f23"
    }
}
