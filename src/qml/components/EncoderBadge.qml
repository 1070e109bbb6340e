import QtQuick
import QtQuick.Layouts

// The host's video encoder as text, with the GPU vendor's mark for a vendor's
// hardware encoder.
RowLayout {
    id: root

    property string backend: App.encoderBackend
    readonly property string vendor: backend.indexOf("NVIDIA") >= 0 ? "nvidia"
                                   : backend.indexOf("AMD") >= 0 ? "amd"
                                   : backend.indexOf("Intel") >= 0 ? "intel"
                                   : ""

    spacing: 8

    Image {
        objectName: "vendorLogo"
        visible: root.vendor !== ""
        source: root.vendor !== "" ? "qrc:/assets/assets/icons/vendors/" + root.vendor + ".svg" : ""
        sourceSize: Qt.size(48, 48)
        fillMode: Image.PreserveAspectFit
        Layout.preferredWidth: 24
        Layout.preferredHeight: 24
        Accessible.name: root.vendor
    }

    Text {
        objectName: "backendText"
        Layout.fillWidth: true
        text: root.backend
        textFormat: Text.PlainText
        font.family: "Inter"
        font.pixelSize: 12
        color: "#c2d2df"
        wrapMode: Text.WordWrap
    }
}
