import QtQuick 2.15
import QtQuick.Window 2.15

// Read at arm's length or further by people with hearing loss: large type, white on near-black
// (contrast above 15:1), nothing that does not help reading.
Rectangle {
    id: root

    readonly property color textColor: "#ffffff"
    readonly property real baseFontSize: Math.max(24, height / 14)

    color: "#0b0d10"

    Column {
        anchors.centerIn: parent
        spacing: root.baseFontSize

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Пелмора №%1").arg(deviceId)
            color: root.textColor
            font.pixelSize: root.baseFontSize * 1.4
            font.bold: true
        }

        // The chat code has no quiet zone of its own: the white frame gives scanners one.
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: qrCodePath !== ""
            width: qrImage.width + 2 * root.baseFontSize
            height: width
            color: "#ffffff"

            Image {
                id: qrImage
                anchors.centerIn: parent
                width: Math.min(root.height * 0.45, 512)
                height: width
                source: qrCodePath !== "" ? "file://" + qrCodePath : ""
                smooth: false
                cache: false
            }
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Наведите камеру телефона на код, чтобы открыть чат")
            color: root.textColor
            font.pixelSize: root.baseFontSize * 0.7
        }
    }
}
