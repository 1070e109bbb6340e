import QtQuick
import QtQuick.Controls.Basic

// Volume slider of the Vorn family, 0 to 1, dark unless `light` is set.
Slider {
    id: control

    property bool light: false

    from: 0
    to: 1
    implicitHeight: 24

    background: Rectangle {
        x: control.leftPadding
        y: control.topPadding + control.availableHeight / 2 - height / 2
        implicitHeight: 5
        width: control.availableWidth
        height: implicitHeight
        radius: 3
        color: control.light ? "#e1e8ef" : "#484e56"

        Rectangle {
            objectName: "fill"
            width: control.visualPosition * parent.width
            height: parent.height
            radius: 3
            color: control.light ? "#007ca7" : "#168bb4"
        }
    }

    handle: Rectangle {
        readonly property int diameter: control.light ? 16 : 12

        x: control.leftPadding + control.visualPosition * (control.availableWidth - diameter)
        y: control.topPadding + control.availableHeight / 2 - diameter / 2
        width: diameter
        height: diameter
        radius: diameter / 2
        color: control.light ? "white" : "#f1f3f5"
        border.width: 2
        border.color: control.light ? "#007ca7" : (control.visualFocus ? "#71b8d4" : "transparent")
    }
}
