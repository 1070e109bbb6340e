import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Dark clickable summary card of the session overlay: a heading, a large value and a
// detail line. Users may replace the content and keep background, hover and focus.
Button {
    id: card

    property string heading: ""
    property string value: ""
    property string detail: ""
    property string iconName: "monitor"
    property bool animationsEnabled: true
    property bool morphHidden: false

    padding: 12
    hoverEnabled: true
    opacity: morphHidden ? 0 : 1
    Accessible.name: heading + ": " + value + ". " + detail

    background: Rectangle {
        radius: 16
        color: card.down ? "#30353c" : card.hovered ? "#2a2f36" : "#24282e"
        border.color: card.visualFocus ? "#9cc5d7" : card.hovered ? "#555b64" : "#41464e"
        border.width: card.visualFocus ? 2 : 1

        Behavior on color {
            enabled: card.animationsEnabled

            ColorAnimation {
                duration: 140
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 10

        RowLayout {
            Layout.fillWidth: true

            VornIcon {
                name: card.iconName
                tint: "#aebecb"
            }

            Text {
                objectName: "heading"
                text: card.heading.toUpperCase()
                textFormat: Text.PlainText
                font.family: "Inter"
                font.pixelSize: 10
                font.weight: Font.DemiBold
                color: "#a0a8b2"
            }

            Item {
                Layout.fillWidth: true
            }

            VornIcon {
                objectName: "expandIcon"
                name: "expand"
                size: 16
                tint: "#aebecb"
                opacity: card.hovered ? 1 : 0
            }
        }

        Text {
            objectName: "value"
            Layout.fillWidth: true
            text: card.value
            textFormat: Text.PlainText
            font.family: "Inter"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: "#f0f5f9"
            elide: Text.ElideRight
        }

        Text {
            objectName: "detail"
            Layout.fillWidth: true
            text: card.detail
            textFormat: Text.PlainText
            font.family: "Inter"
            font.pixelSize: 11
            color: "#a6afb9"
            wrapMode: Text.WordWrap
            lineHeight: 1.3
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
