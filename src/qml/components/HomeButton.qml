import QtQuick
import QtQuick.Controls.Basic

// Light push button of the pages: an optional icon before (or after) the caption, in
// a default, primary, danger or quiet look, 36 or (compact) 30 px high.
Button {
    id: control

    property string iconName: ""
    property bool trailingIcon: false
    property bool primary: false
    property bool quiet: false
    property bool compact: false
    property bool danger: false

    implicitHeight: compact ? 30 : 36
    implicitWidth: text !== "" ? contentItem.implicitWidth + 24 : implicitHeight
    padding: 0
    hoverEnabled: true
    font.family: "Stack Sans Text"
    font.pixelSize: 12
    font.weight: Font.Medium
    Accessible.name: text

    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight

        Row {
            id: content
            anchors.centerIn: parent
            layoutDirection: control.trailingIcon ? Qt.RightToLeft : Qt.LeftToRight
            spacing: control.iconName !== "" && control.text !== "" ? 7 : 0

            VornIcon {
                objectName: "buttonIcon"
                visible: control.iconName !== ""
                name: control.iconName
                size: 14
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
                color: !control.enabled ? "#718095"
                     : control.primary || control.danger ? "white"
                     : "#283d55"
            }
        }
    }

    background: Rectangle {
        radius: 7
        color: !control.enabled ? "#edf2f6"
             : control.primary && control.down ? "#006283"
             : control.primary && control.hovered ? "#006f96"
             : control.primary ? "#007ca7"
             : control.danger && control.hovered ? "#a82232"
             : control.danger ? "#c32b3d"
             : control.hovered ? "#eaf0f5"
             : control.quiet ? "transparent"
             : "white"
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? "#007ca7"
                    : control.primary || control.quiet ? "transparent"
                    : "#dbe4ed"
    }
}
