import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: root
    // Stays hidden until start-up has bound it to the graphics device.
    visible: false
    width: 1280
    height: 800
    minimumWidth: 960
    minimumHeight: 600
    title: qsTr("Zorvanesse Client")
    color: "#10141c"

    onClosing: function (close) {
        close.accepted = false
        Tray.exitApplication()
    }

    Label {
        anchors.centerIn: parent
        color: "#e8ecf4"
        font.pixelSize: 20
        textFormat: Text.PlainText
        text: App.page === "loading" ? qsTr("Loading…") : qsTr("Zorvanesse Client")
    }
}
