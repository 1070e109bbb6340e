import QtQuick
import QtQuick.Layouts

// Grid of metric tiles: each entry of `metrics` is [caption, value, unit, icon], the
// value already formatted by the user. Reads nothing of App.
GridLayout {
    id: grid

    property var metrics: []

    columns: width >= 760 ? 3 : 2
    columnSpacing: 8
    rowSpacing: 8

    // One tile per entry, kept while the values change: the entries are rebuilt on every
    // telemetry change, and a model of the entries themselves would destroy and recreate
    // every tile each time. A tile removed while the layout cannot lay out (in a hidden
    // window) stays in the layout's cache, and the next resize reads it after it is gone.
    Repeater {
        model: grid.metrics.length

        Rectangle {
            id: tile

            required property int index
            readonly property var modelData: grid.metrics[index] || []

            objectName: "metricTile" + index
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
            Layout.preferredHeight: 62
            radius: 11
            color: "#30353c"

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 10
                spacing: 5

                RowLayout {
                    spacing: 4
                    Layout.fillWidth: true

                    VornIcon {
                        objectName: "metricIcon"
                        name: tile.modelData.length > 3 && tile.modelData[3] ? tile.modelData[3] : "activity"
                        size: 12
                        tint: "#a5aeb9"
                    }

                    Text {
                        objectName: "metricCaption"
                        Layout.fillWidth: true
                        text: String(tile.modelData[0]).toUpperCase()
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: "#a5aeb9"
                        elide: Text.ElideRight
                    }
                }

                RowLayout {
                    spacing: 3

                    Text {
                        objectName: "metricValue"
                        Layout.alignment: Qt.AlignBaseline
                        text: String(tile.modelData[1])
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                        color: "#f4f6fa"
                    }

                    Text {
                        objectName: "metricUnit"
                        Layout.alignment: Qt.AlignBaseline
                        visible: text !== ""
                        text: tile.modelData.length > 2 && tile.modelData[2] ? String(tile.modelData[2]) : ""
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 10
                        font.weight: Font.Normal
                        color: "#a5aeb9"
                    }
                }
            }
        }
    }
}
