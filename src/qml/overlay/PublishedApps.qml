import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The overlay's "Apps" page in an applications session: the host's published
// applications as tiles, narrowed by a title search; a tile launches its application.
// Everything shown comes from App.applications; the panel keeps only the search text.
ScrollView {
    id: panel

    objectName: "publishedApps"

    readonly property var catalog: App.applications.entries || []
    readonly property var entries: {
        const needle = search.text.toLowerCase()
        return catalog.filter(entry => String(entry.title).toLowerCase().indexOf(needle) >= 0)
    }
    readonly property string statusText: App.applications.error ? App.applications.error
        : !App.applications.ready ? qsTr("Loading published apps…")
        : catalog.length === 0 ? qsTr("No applications have been published on this host.")
        : qsTr("No apps match your search.")

    clip: true
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    Item {
        width: panel.availableWidth
        implicitHeight: card.implicitHeight + 24

        Pane {
            id: card
            objectName: "appsCard"
            width: Math.min(1024, panel.availableWidth - 48)
            x: (panel.availableWidth - width) / 2
            padding: 20

            background: Rectangle {
                radius: 16
                color: "#24282e"
                border.width: 1
                border.color: "#41464e"
            }

            ColumnLayout {
                width: parent.width
                spacing: 20

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    Text {
                        text: qsTr("Apps")
                        textFormat: Text.PlainText
                        font.family: "Inter"
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                        color: "#f1f3f5"
                    }

                    Item {
                        Layout.fillWidth: true
                    }

                    TextField {
                        id: search
                        objectName: "appsSearch"
                        Layout.preferredWidth: Math.min(260, panel.availableWidth / 2)
                        Layout.preferredHeight: 36
                        placeholderText: qsTr("Search apps")
                        Accessible.name: qsTr("Search apps")
                        color: "#edf0f4"
                        placeholderTextColor: "#bbc1ca"
                        font.family: "Inter"
                        font.pixelSize: 13

                        background: Rectangle {
                            radius: 8
                            color: "#30353c"
                            border.color: search.activeFocus ? "#a5c6d5" : "#51565f"
                        }
                    }

                    VornButton {
                        objectName: "refreshApps"
                        dark: true
                        iconName: "refresh-cw"
                        implicitWidth: 36
                        implicitHeight: 36
                        enabled: !App.applications.loading
                        Accessible.name: qsTr("Refresh apps")
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Refresh apps")
                        onClicked: App.applications.refresh()
                    }
                }

                Text {
                    objectName: "appsStatus"
                    Layout.fillWidth: true
                    visible: !!App.applications.error || !App.applications.ready || panel.entries.length === 0
                    text: panel.statusText
                    textFormat: Text.PlainText
                    font.family: "Inter"
                    font.pixelSize: 13
                    color: "#bbc1ca"
                    wrapMode: Text.WordWrap
                }

                Flow {
                    objectName: "appsTiles"
                    Layout.fillWidth: true
                    spacing: 12

                    Repeater {
                        model: panel.entries

                        Button {
                            id: tile

                            required property var modelData

                            objectName: "publishedApp_" + modelData.id
                            width: 152
                            height: 136
                            padding: 12
                            hoverEnabled: true
                            enabled: App.applications.ready === true && modelData.pending !== true
                            Accessible.name: qsTr("Launch %1").arg(modelData.title)
                            onClicked: App.applications.launch(modelData.id)

                            // The host's title, as plain text.
                            ToolTip {
                                id: tip
                                objectName: "appToolTip"
                                visible: tile.hovered
                                delay: 0
                                text: tile.modelData.title

                                contentItem: Text {
                                    text: tip.text
                                    textFormat: Text.PlainText
                                    font.family: "Inter"
                                    font.pixelSize: 12
                                    color: "#edf0f4"
                                }

                                background: Rectangle {
                                    radius: 6
                                    color: "#30353c"
                                    border.color: "#51565f"
                                }
                            }

                            background: Rectangle {
                                radius: 12
                                color: tile.hovered ? "#3b424c" : "#30353c"
                                border.width: tile.visualFocus ? 2 : 1
                                border.color: tile.visualFocus ? "#a5c6d5" : "transparent"
                            }

                            contentItem: ColumnLayout {
                                spacing: 8

                                Item {
                                    Layout.fillWidth: true
                                    Layout.fillHeight: true

                                    Image {
                                        id: icon
                                        objectName: "appIcon"
                                        anchors.centerIn: parent
                                        width: 40
                                        height: 40
                                        fillMode: Image.PreserveAspectFit
                                        source: tile.modelData.iconSource || ""
                                        visible: status === Image.Ready
                                    }

                                    VornIcon {
                                        objectName: "appFallbackIcon"
                                        anchors.centerIn: parent
                                        name: "grid"
                                        size: 32
                                        visible: icon.status !== Image.Ready
                                    }
                                }

                                Text {
                                    objectName: "appTitle"
                                    Layout.fillWidth: true
                                    text: tile.modelData.title
                                    textFormat: Text.PlainText
                                    horizontalAlignment: Text.AlignHCenter
                                    elide: Text.ElideRight
                                    font.family: "Inter"
                                    font.pixelSize: 13
                                    color: "#edf0f4"
                                }

                                Text {
                                    objectName: "appState"
                                    Layout.fillWidth: true
                                    text: tile.modelData.pending ? qsTr("Opening…") : qsTr("Open app")
                                    textFormat: Text.PlainText
                                    horizontalAlignment: Text.AlignHCenter
                                    font.family: "Inter"
                                    font.pixelSize: 11
                                    color: "#bbc1ca"
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
