import QtQuick 2.15
import QtMultimedia 5.15

// The avatar's picture, drawn from the controller's video renderer. A file of its own so that
// the multimedia module is loaded only when the first sign-language call starts.
VideoOutput {
    objectName: "avatarVideo"
    source: pelmora ? pelmora.remoteVideoRenderer : null
    fillMode: VideoOutput.PreserveAspectFit
}
