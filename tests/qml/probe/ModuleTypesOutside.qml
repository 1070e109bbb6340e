import QtQuick

// The same names outside the module's directories, where no qmldir prefers the module.
Item {
    VornIcon {
        name: "x"
    }
}
