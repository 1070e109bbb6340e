import QtQuick
import QtQuick.Controls.Basic

// Choice list of the Vorn family, dark unless `light` is set. Its list holds rows only
// while the popup is open, and the popup never grows beyond 240 px.
ComboBox {
    id: control

    property bool light: false

    implicitHeight: light ? 38 : 32
    leftPadding: 10
    rightPadding: 30
    font.family: "Inter"
    font.pixelSize: 12

    contentItem: Text {
        text: control.displayText
        textFormat: Text.PlainText
        font: control.font
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: control.light ? "#24354b" : "#eef0f4"
    }

    indicator: VornIcon {
        name: "chevron-down"
        size: 14
        x: control.width - width - 9
        y: (control.height - height) / 2
        tint: control.light ? "#748297" : "#b8bec7"
    }

    background: Rectangle {
        radius: 7
        border.width: 1
        color: control.hovered ? (control.light ? "#f5f9fc" : "#393f47")
                               : (control.light ? "#ffffff" : "#2e333a")
        border.color: control.visualFocus ? "#007ca7" : (control.light ? "#dce4ed" : "#4a5058")
    }

    delegate: ItemDelegate {
        id: row

        required property var model
        required property int index

        width: control.width
        height: 32
        font: control.font
        highlighted: control.highlightedIndex === index

        contentItem: Text {
            // Arrays of texts show the entry; arrays of maps the field named by
            // textRole; item models the role of that name.
            text: {
                const entry = row.model.modelData
                if (control.textRole === "")
                    return entry
                if (entry !== null && typeof entry === "object")
                    return entry[control.textRole]
                return row.model[control.textRole]
            }
            textFormat: Text.PlainText
            font: control.font
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            color: control.light ? "#24354b" : "#eef0f4"
        }

        background: Rectangle {
            radius: 5
            color: row.highlighted ? (control.light ? "#e9f4fa" : "#454b54")
                                   : (control.light ? "white" : "#292e35")
        }
    }

    popup: Popup {
        y: control.height + 4
        width: control.width
        padding: 4
        implicitHeight: Math.min(list.implicitHeight + 8, 240)

        contentItem: ListView {
            id: list
            objectName: "popupList"
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex

            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Rectangle {
            radius: 8
            border.width: 1
            color: control.light ? "white" : "#292e35"
            border.color: control.light ? "#dce4ed" : "#4a5058"
        }
    }
}
