import QtQuick
import QtQuick.Controls.impl

// One outline icon of the resources, drawn by name in a single tint. The picture is
// rasterised at twice the nominal size and coloured source-in by IconImage.
Item {
    id: root

    property string name: "monitor"
    property color tint: "#a5acb5"
    property int size: 16
    readonly property var aliases: ({
        "performance": "activity",
        "sound": "volume-2",
        "input": "mouse-pointer",
        "network": "globe",
        "expand": "arrow-right",
        "back": "arrow-left",
        "close": "x",
        "mouse-pointer-2": "mouse-pointer",
        "user-round": "user",
        "lock-keyhole": "lock",
        "ellipsis": "more-horizontal",
        "circle-alert": "alert-circle",
        "loader-circle": "loader",
        "shield-check": "shield",
        "keyboard": "keyboard"
    })

    // Only the map's own entries translate: a name such as "toString" is a file name.
    readonly property string fileName: {
        if (name === "")
            return ""
        const mapped = Object.prototype.hasOwnProperty.call(aliases, name) ? aliases[name] : ""
        return mapped !== "" ? mapped : name
    }

    implicitWidth: size
    implicitHeight: size

    IconImage {
        id: image
        objectName: "iconImage"
        anchors.fill: parent
        source: root.fileName === "" ? "" : "qrc:/assets/assets/icons/feather/" + root.fileName + ".svg"
        sourceSize: Qt.size(root.size * 2, root.size * 2)
        fillMode: Image.PreserveAspectFit
        color: root.tint
    }
}
