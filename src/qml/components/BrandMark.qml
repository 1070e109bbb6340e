import QtQuick

// The product's logo and name, top-left on the sign-in page.
Item {
    implicitWidth: 142
    implicitHeight: 28

    Image {
        x: 0
        y: 5
        width: 18
        height: 18
        source: "qrc:/assets/assets/icons/logo-single.svg"
        sourceSize: Qt.size(36, 36)
    }

    Text {
        x: 28
        anchors.verticalCenter: parent.verticalCenter
        text: "Zorvanesse"
        textFormat: Text.PlainText
        color: "#231f23"
        font.family: "Segoe UI Variable Display"
        font.pixelSize: 20
        font.weight: Font.DemiBold
        font.letterSpacing: -0.8
    }
}
