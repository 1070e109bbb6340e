import QtQuick

// Placed among the module's pages by the test program: it names types of the module,
// from another directory and a singleton, without importing the module.
Item {
    readonly property var manager: MonitorWindowManager
    readonly property bool managerIsSingleton: MonitorWindowManager === manager

    VornIcon {
        objectName: "probeIcon"
        name: "x"
    }

    HomeButton {
        objectName: "probeButton"
        text: "Probe"
    }
}
