import QtQuick
import QtQuick.Controls.Basic

// Push button of the Vorn family: an optional leading icon and a caption, coloured by
// its style flags and the control's states. Light by default; the overlay sets `dark`.
Button {
    id: control

    property bool dark: false
    property string iconName: ""
    property bool pill: false
    property bool selected: false
    property bool primary: false
    property bool danger: false
    property bool quiet: false

    implicitHeight: 36
    implicitWidth: text !== "" ? contentItem.implicitWidth + 24 : implicitHeight
    padding: 0
    hoverEnabled: true
    font.family: "Inter"
    font.pixelSize: 12
    font.weight: Font.Medium
    Accessible.name: text
    ToolTip.delay: 650

    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight

        Row {
            id: content
            anchors.centerIn: parent
            spacing: control.iconName !== "" && control.text !== "" ? 6 : 0

            VornIcon {
                objectName: "buttonIcon"
                visible: control.iconName !== ""
                name: control.iconName
                size: 16
                tint: caption.color
                anchors.verticalCenter: parent.verticalCenter
            }

            Text {
                id: caption
                objectName: "caption"
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                textFormat: Text.PlainText
                font: control.font
                color: !control.enabled ? "#90969f"
                     : control.danger ? "#f4a1b0"
                     : control.dark || control.primary ? "#eef0f4"
                     : "#334151"
            }
        }
    }

    background: Rectangle {
        radius: control.pill ? height / 2 : 8
        opacity: control.enabled ? 1 : 0.55
        color: control.down ? "#454a52"
             : control.danger ? (control.hovered ? "#61333e" : "#462d36")
             : control.primary ? (control.hovered ? "#087ea1" : "#007ca7")
             : control.selected ? "#344b58"
             : control.hovered ? (control.dark ? "#3c4149" : "#e9eff4")
             : control.quiet ? "transparent"
             : control.dark ? "#2b3037"
             : "#f3f6f8"
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? "#a5c6d5"
                    : control.quiet ? "transparent"
                    : control.danger ? "#75434e"
                    : control.dark ? "#484e56"
                    : "#d9e3eb"
    }
}
