import QtQuick 2.15

// A state shown as a short label: bright when on, dimmed (still above 7:1) when off.
Text {
    property bool on: false
    property string label: ""
    property real fontSize: 20

    text: label
    color: on ? "#ffffff" : "#b0b0b0"
    font.pixelSize: fontSize
}
