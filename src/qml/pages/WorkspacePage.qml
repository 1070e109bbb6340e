import QtQuick

// Placeholder until the desktop-session page is written: an empty page.
Item {
    anchors.fill: parent
}
