import QtQuick
import QtQuick.Controls.Basic

// Light single-line text field of the pages, with an optional leading icon and an
// optional password mode whose eye button shows or masks the input.
TextField {
    id: field

    property string iconName: ""
    property bool passwordField: false
    property bool revealed: false

    // A text field has no visualFocus of its own: focus reached by the keyboard.
    readonly property bool keyboardFocus: activeFocus && (focusReason === Qt.TabFocusReason
                                                          || focusReason === Qt.BacktabFocusReason
                                                          || focusReason === Qt.ShortcutFocusReason)

    echoMode: passwordField && !revealed ? TextInput.Password : TextInput.Normal
    implicitHeight: 40
    font.family: "Stack Sans Text"
    font.pixelSize: 12
    leftPadding: iconName !== "" ? 38 : 12
    rightPadding: passwordField ? 42 : 12
    selectByMouse: true
    color: "#23364c"
    placeholderTextColor: "#647184"
    selectionColor: "#eaf4f8"
    selectedTextColor: "#163c50"

    VornIcon {
        objectName: "leadingIcon"
        visible: field.iconName !== ""
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        name: field.iconName
        size: 16
        tint: "#77717a"
    }

    HomeButton {
        objectName: "revealButton"
        visible: field.passwordField
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        quiet: true
        compact: true
        iconName: field.revealed ? "eye-off" : "eye"
        Accessible.name: field.revealed ? "Hide password" : "Show password"
        onClicked: field.revealed = !field.revealed
    }

    background: Rectangle {
        radius: 7
        border.width: 1
        color: field.enabled ? "white" : "#f3f6f8"
        border.color: field.keyboardFocus ? "#007ca7" : "#d7e0e9"
    }
}
