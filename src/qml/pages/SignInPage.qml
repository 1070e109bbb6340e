import QtQuick

// Placeholder until the sign-in page is written: an empty page that fills the loader.
Item {
    anchors.fill: parent
}
