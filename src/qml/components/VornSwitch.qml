import QtQuick
import QtQuick.Controls.Basic

// On/off switch of the Vorn family: a 32 x 18 track whose knob slides over 140 ms.
Switch {
    id: control

    implicitHeight: 32
    font.family: "Inter"
    font.pixelSize: 12
    spacing: 10

    indicator: Rectangle {
        implicitWidth: 32
        implicitHeight: 18
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: 9
        color: control.checked ? "#008ebc" : "#3c4651"
        border.width: 1
        border.color: control.visualFocus ? "#8edaf2" : "transparent"

        Rectangle {
            objectName: "knob"
            width: 14
            height: 14
            radius: 7
            y: 2
            x: control.checked ? 16 : 2
            color: "#eff5fa"

            Behavior on x {
                NumberAnimation {
                    duration: App.reducedMotion ? 0 : 140
                }
            }
        }
    }

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: "#c4ced8"
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator.width + control.spacing
    }
}
