import QtQuick
import QtQuick.Layouts

// A clickable card for one host of the host list model: its name, system and owner,
// and a call to connect. The creator decides what a click does.
Rectangle {
    id: root

    required property string hostName
    required property string osName
    required property string osVersion
    required property string agentVersion
    required property bool isOwner

    signal connectRequested()

    implicitWidth: 250
    implicitHeight: 224
    radius: 18
    color: mouse.containsMouse ? "#f2efed" : "#f7f6f5"
    border.width: 1
    border.color: "#ddd8d5"
    opacity: enabled ? 1 : 0.62

    Behavior on color {
        ColorAnimation {
            duration: 100
        }
    }

    Behavior on opacity {
        NumberAnimation {
            duration: 100
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.connectRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 22
        spacing: 10

        Rectangle {
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            radius: 12
            color: "#fde7e5"

            Image {
                anchors.centerIn: parent
                width: 24
                height: 24
                source: "qrc:/assets/assets/icons/monitor.svg"
                sourceSize: Qt.size(48, 48)
            }
        }

        Item {
            Layout.preferredHeight: 4
        }

        Text {
            objectName: "title"
            Layout.fillWidth: true
            text: root.hostName
            textFormat: Text.PlainText
            color: "#231f23"
            font.family: "Segoe UI Variable Display"
            font.pixelSize: 22
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        Text {
            objectName: "system"
            Layout.fillWidth: true
            text: [root.osName, root.osVersion].filter(function (part) { return part !== "" }).join(" · ")
            textFormat: Text.PlainText
            color: "#6f686d"
            font.family: "Segoe UI Variable Text"
            font.pixelSize: 13
            elide: Text.ElideRight
        }

        Text {
            objectName: "ownership"
            Layout.fillWidth: true
            text: root.isOwner ? "Your host" : "Saved computer"
            textFormat: Text.PlainText
            color: "#6f686d"
            font.pixelSize: 12
        }

        Item {
            Layout.fillHeight: true
        }

        Text {
            text: "Connect  →"
            textFormat: Text.PlainText
            color: "#231f23"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
    }
}
