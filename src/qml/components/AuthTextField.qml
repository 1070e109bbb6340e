import QtQuick
import QtQuick.Controls.Basic

// A labelled text field of the sign-in page; with `password` set it masks the input
// and offers a Show/Hide button. Focus given to the component goes to the field.
FocusScope {
    id: root

    property string label: ""
    property string placeholderText: ""
    property alias text: field.text
    property bool password: false
    property bool revealPassword: false

    signal accepted()

    implicitWidth: 405
    implicitHeight: 74

    Text {
        id: labelText
        anchors.left: parent.left
        anchors.top: parent.top
        text: root.label
        textFormat: Text.PlainText
        color: "#231f23"
        font.family: "Segoe UI Variable Text"
        font.pixelSize: 13
        font.weight: Font.Medium
    }

    TextField {
        id: field
        objectName: "field"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: labelText.bottom
        anchors.topMargin: 8
        height: 48

        // A text field has no visualFocus of its own: focus reached by the keyboard.
        readonly property bool keyboardFocus: activeFocus && (focusReason === Qt.TabFocusReason
                                                              || focusReason === Qt.BacktabFocusReason
                                                              || focusReason === Qt.ShortcutFocusReason)
        focus: true
        leftPadding: 14
        rightPadding: root.password ? 64 : 14
        activeFocusOnTab: true
        selectByMouse: true
        placeholderText: root.placeholderText
        color: "#231f23"
        placeholderTextColor: "#777075"
        selectionColor: "#ed7472"
        selectedTextColor: "#ffffff"
        font.family: "Segoe UI Variable Text"
        font.pixelSize: 15
        font.weight: Font.Normal
        echoMode: root.password && !root.revealPassword ? TextInput.Password : TextInput.Normal
        Accessible.name: root.label
        onAccepted: root.accepted()

        background: Rectangle {
            radius: 9
            color: field.keyboardFocus ? "#ffffff" : "#fbfaf9"
            border.width: field.keyboardFocus ? 2 : 1
            border.color: field.keyboardFocus ? "#ed7472" : "#d8d3d0"

            Behavior on border.color {
                ColorAnimation {
                    duration: 100
                }
            }
        }
    }

    Button {
        id: reveal
        objectName: "reveal"
        visible: root.password
        anchors.right: field.right
        anchors.rightMargin: 6
        anchors.verticalCenter: field.verticalCenter
        width: 52
        height: 36
        text: root.revealPassword ? "Hide" : "Show"
        hoverEnabled: true
        flat: true
        activeFocusOnTab: true
        Accessible.name: root.revealPassword ? "Hide password" : "Show password"
        onClicked: root.revealPassword = !root.revealPassword

        contentItem: Text {
            text: reveal.text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.family: "Segoe UI Variable Text"
            font.pixelSize: 12
            font.weight: Font.Medium
            color: reveal.hovered || reveal.visualFocus ? "#231f23" : "#6f686d"
        }

        background: Rectangle {
            radius: 7
            color: reveal.hovered ? "#efedeb" : "transparent"
        }
    }
}
