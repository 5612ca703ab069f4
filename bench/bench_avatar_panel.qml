import QtQuick 2.15
import QtMultimedia 5.15

// The scene's avatar panel alone: the same video output, on the same black, at the panel's size.
Rectangle {
    color: "#000000"

    VideoOutput {
        anchors.fill: parent
        source: remoteVideoRenderer
        fillMode: VideoOutput.PreserveAspectFit
    }
}
