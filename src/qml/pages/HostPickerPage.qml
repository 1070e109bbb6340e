import QtQuick
import QtQuick.Controls.Basic

// Placeholder until the host picker is written: an empty pane that fills the loader.
Pane {
    anchors.fill: parent
}
